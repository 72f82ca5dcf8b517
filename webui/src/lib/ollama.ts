const CONNECTION_MARKERS = [
  'cannot connect',
  'connection refused',
  'cli not found',
  'not in path',
  'ollama cli not found',
  'not found or not in path',
  'please check if the server is running',
  'please check if the ollama server is running',
  'econnrefused',
];

// Whether an error text means Ollama could not be reached (as opposed to any other failure).
export function isOllamaConnectionError(text: string | null | undefined): boolean {
  if (!text) return false;
  const lower = text.toLowerCase();
  return CONNECTION_MARKERS.some((marker) => lower.includes(marker));
}
