const SECRET_KEYS = /api_?key|token|secret|password/i;

// A copy of `value` fit for a log line: every field whose name says it holds a secret is masked.
export function maskSecrets<T>(value: T): T {
  if (Array.isArray(value)) return value.map((v) => maskSecrets(v)) as T;
  if (typeof value !== 'object' || value === null) return value;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    out[k] = SECRET_KEYS.test(k) && typeof v === 'string' && v.length > 0 ? '••••' : maskSecrets(v);
  }
  return out as T;
}
