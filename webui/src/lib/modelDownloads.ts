// Sizes and labels of the built-in summary models, the choice of the summary model to download, and
// the short texts a failed model download is shown with.

export const SUMMARY_MODEL_SIZES_MIB: Readonly<Record<string, number>> = {
  'qwen3.5:2b': 1221,
  'qwen3.5:4b': 2614,
  'qwen3.5:9b': 5417,
  'gemma3:1b': 1019,
  'gemma3:4b': 2374,
};

// The Parakeet model's total as the download cards show it before the core reports its own.
export const PARAKEET_TOTAL_MB = 670;

// The core counts downloads in MiB (bytes / 1,048,576); a card that speaks in MB converts them, so
// its figures agree with its "~670 MB".
export function mibToMb(mib: number): number {
  return (mib * 1_048_576) / 1_000_000;
}

export function getSummaryModelSizeMib(model: string): number {
  return Object.hasOwn(SUMMARY_MODEL_SIZES_MIB, model) ? (SUMMARY_MODEL_SIZES_MIB[model] ?? 0) : 0;
}

export function formatSizeMib(mib: number): string {
  if (mib === 0) return '';
  if (mib >= 1024) return `~${(mib / 1024).toFixed(1)} GiB`;
  return `~${mib} MiB`;
}

export function summaryModelSizeLabel(model: string): string {
  return formatSizeMib(getSummaryModelSizeMib(model));
}

export interface SummaryModelSelection {
  selectedSummaryModel: string;
  summaryModelDownloaded: boolean;
}

// The selected model, or the recommended one when none is selected; it counts as downloaded only
// when it names a model and that model was found ready.
export function resolveSummaryModelSelection({
  selectedModel,
  recommendedModel,
  selectedModelReady,
}: {
  selectedModel: string;
  recommendedModel: string;
  selectedModelReady: boolean;
}): SummaryModelSelection {
  const selectedSummaryModel = selectedModel || recommendedModel;
  return { selectedSummaryModel, summaryModelDownloaded: selectedSummaryModel !== '' && selectedModelReady };
}

const ERROR_CLASSES: readonly [readonly string[], string][] = [
  [['network', 'connection', 'timeout', 'failed to start download'], 'Network error - Check your internet connection'],
  [['status:', 'http'], 'Server error - Download temporarily unavailable'],
  [['disk', 'write', 'file'], 'Storage error - Check available disk space'],
  [['invalid', 'validation'], 'File validation failed - Please retry download'],
];

// What a failed model download tells the user: the core's text (which may carry a transfer
// library's words and the server's address) turned into what went wrong and what to do about it.
const NOT_ON_HOST = /\b404\b|not found/i;
const STALLED = /no data received|stalled|sent nothing/i;
const UNREACHABLE =
  /failed to start download|connect|resolve|unreachable|timed? ?out|proxy|ssl|tls|certificate|network/i;
const BROKE_OFF = /read chunk|transfer closed|partial file|reset by peer|broken pipe|recv failure|read stream/i;
const SERVER_TROUBLE = /status:? *(5\d\d)\b/i;
const NO_SPACE = /no space|disk|quota/i;
const ADDRESS = /\b[a-z][a-z0-9+.-]*:\/\/\S+/gi;
export const MIRROR_HINT =
  'Where the model host is blocked, start Quorvantelix with HF_ENDPOINT set to a mirror.';

// Every place a model download's failure reaches the user says it through this, naming the control
// that tries again where it stands (`retry`: "Try Again" on the onboarding cards, "Retry" on a model
// row, the Deep bar's download button).
export function downloadErrorText(error: string, retry = 'Try Again'): string {
  if (NOT_ON_HOST.test(error))
    return `The model file is not on the download server, so it cannot be downloaded now (${withoutLibraryWords(error)}).`;
  if (STALLED.test(error))
    return `The model server stopped sending data. Check your internet connection, then press ${retry}. ${MIRROR_HINT}`;
  if (BROKE_OFF.test(error))
    return `The connection to the model server broke off during the download. Check your internet connection, then press ${retry}.`;
  if (UNREACHABLE.test(error))
    return `Quorvantelix could not reach the model server. Check your internet connection or proxy, then press ${retry}. ${MIRROR_HINT}`;
  const server = SERVER_TROUBLE.exec(error);
  if (server) return `The model server could not send the model just now (status ${server[1]}). Wait a while, then press ${retry}.`;
  if (NO_SPACE.test(error)) return `There is not enough free disk space for the model. Free some space, then press ${retry}.`;
  return withoutLibraryWords(error);
}

// The core wraps a failure in its own prefixes ("Failed to download model: Failed to start
// download: …"): shown as the innermost reason, without an address.
function withoutLibraryWords(error: string): string {
  return error
    .replace(/^(?:\s*Failed to (?:download model|start download(?: for \S+)?):\s*)+/i, '')
    .replace(ADDRESS, 'the server')
    .trim();
}

// A failed Ollama pull: the server's and the program's own answers ("Cannot connect to …. Please
// check if the Ollama server is running.", "Model … is already being downloaded", "Ollama error: …")
// as they are; a transfer that broke under them without the transfer library's words.
export function ollamaPullErrorText(error: string): string {
  if (/^Failed to (?:download model|read stream):/i.test(error))
    return 'The connection to the Ollama server broke off during the download. Check that Ollama is running, then download the model again.';
  return error;
}

// The first class whose words the text holds (ignoring case), else the text itself.
export function classifyDownloadError(text: string): string {
  const lower = text.toLowerCase();
  for (const [words, message] of ERROR_CLASSES) if (words.some((w) => lower.includes(w))) return message;
  return text;
}

// A toast's short class of the failure; a text of no class is told as the download cards tell it.
export function downloadToastErrorText(text: string): string {
  const classified = classifyDownloadError(text);
  return classified === text ? downloadErrorText(text) : classified;
}

// "12.3 / 670.0 MB" (the toasts) or, with `unitEach`, "12.3 MB / 670.0 MB" (the onboarding cards).
export function formatTransferred(downloadedMb: number, totalMb: number, unit: string, unitEach = false): string {
  const done = downloadedMb.toFixed(1);
  const total = totalMb.toFixed(1);
  return unitEach ? `${done} ${unit} / ${total} ${unit}` : `${done} / ${total} ${unit}`;
}

// "4.5 MB/s", or nothing while no speed is known.

export function formatSpeed(speedMbps: number, unit: string): string {
  return speedMbps > 0 ? `${speedMbps.toFixed(1)} ${unit}/s` : '';
}
