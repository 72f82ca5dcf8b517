// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  classifyDownloadError,
  downloadErrorText,
  downloadToastErrorText,
  formatSizeMib,
  getSummaryModelSizeMib,
  ollamaPullErrorText,
  resolveSummaryModelSelection,
  summaryModelSizeLabel,
} from '@/lib/modelDownloads';

describe('model download texts', () => {
  it.each([
    ['Connection reset while writing file encoder-model.int8.onnx', 'Network error - Check your internet connection'],
    ['Request TIMEOUT after 30s', 'Network error - Check your internet connection'],
    ['Failed to start download for http://x/y', 'Network error - Check your internet connection'],
    ['HTTP status: 503', 'Server error - Download temporarily unavailable'],
    ['Server answered http 404 for the file', 'Server error - Download temporarily unavailable'],
    ['No space left on disk', 'Storage error - Check available disk space'],
    ['Could not write the model', 'Storage error - Check available disk space'],
    ['Checksum validation failed', 'File validation failed - Please retry download'],
    ['Invalid GGUF header', 'File validation failed - Please retry download'],
    ['Cancelled by the user', 'Cancelled by the user'],
    ['', ''],
  ])('classifies %j as %j', (text, shown) => {
    expect(classifyDownloadError(text)).toBe(shown);
  });

  const unreachable =
    'Quorvantelix could not reach the model server. Check your internet connection or proxy, then press Try Again. ' +
    'Where the model host is blocked, start Quorvantelix with HF_ENDPOINT set to a mirror.';
  const stalled =
    'The model server stopped sending data. Check your internet connection, then press Try Again. ' +
    'Where the model host is blocked, start Quorvantelix with HF_ENDPOINT set to a mirror.';
  // What the core sends, what a download card says, and what the download's toast says.
  it.each([
    [
      'Failed to start download for http://127.0.0.1:9/o/r/resolve/abc/vocab.txt: Failed to connect to 127.0.0.1 port 9 after 0 ms: Could not connect to server',
      unreachable,
      'Network error - Check your internet connection',
    ],
    ['Failed to connect to huggingface.co port 443 after 3 ms: Could not connect to server', unreachable, unreachable],
    ['Could not resolve host: huggingface.co', unreachable, unreachable],
    ['Download timeout for vocab.txt: no data received for 30 seconds', stalled, 'Network error - Check your internet connection'],
    ['Download stalled; partial data is not ready', stalled, stalled],
    [
      'Download failed for vocab.txt with status 404 Not Found',
      'The model file is not on the download server, so it cannot be downloaded now (Download failed for vocab.txt with status 404 Not Found).',
      'The model file is not on the download server, so it cannot be downloaded now (Download failed for vocab.txt with status 404 Not Found).',
    ],
    ['HTTP status: 503', 'The model server could not send the model just now (status 503). Wait a while, then press Try Again.', 'Server error - Download temporarily unavailable'],
    // The Whisper download's own wrapping of the same failures.
    ['Failed to download model: Failed to start download: Could not resolve host: huggingface.co', unreachable, 'Network error - Check your internet connection'],
    ['Failed to download model: Failed to start download: no data received for 30 seconds', stalled, 'Network error - Check your internet connection'],
    [
      'Failed to download model: Failed to read chunk: transfer closed with 1200 bytes remaining to read',
      'The connection to the model server broke off during the download. Check your internet connection, then press Try Again.',
      'The connection to the model server broke off during the download. Check your internet connection, then press Try Again.',
    ],
    ['Failed to download model: Download failed with status: 502 Bad Gateway', 'The model server could not send the model just now (status 502). Wait a while, then press Try Again.', 'Server error - Download temporarily unavailable'],
    ['Failed to download model: Unsupported model: tiny-x', 'Unsupported model: tiny-x', 'Unsupported model: tiny-x'],
    ['Incomplete model transfer', 'Incomplete model transfer', 'Incomplete model transfer'],
  ])('tells %j on the card and in the toast', (text, card, toastText) => {
    expect(downloadErrorText(text)).toBe(card);
    expect(downloadToastErrorText(text)).toBe(toastText);
    for (const shown of [card, toastText]) expect(shown).not.toMatch(/port \d|:\/\/|curl/i);
  });

  it('names the control that tries again where the failure is shown', () => {
    expect(downloadErrorText('Could not resolve host: huggingface.co', 'Retry')).toContain('then press Retry.');
  });

  it.each([
    ['Failed to download model: Failed to connect to localhost port 11434: Connection refused', 'The connection to the Ollama server broke off'],
    ['Failed to read stream: Connection reset by peer', 'The connection to the Ollama server broke off'],
    ['Cannot connect to http://localhost:11434. Please check if the Ollama server is running.', 'Cannot connect to http://localhost:11434.'],
    ['Model gemma3:1b is already being downloaded', 'Model gemma3:1b is already being downloaded'],
  ])('tells a failed Ollama pull %j', (text, said) => {
    expect(ollamaPullErrorText(text)).toContain(said);
  });

  it.each([
    [1221, '~1.2 GiB'],
    [1024, '~1.0 GiB'],
    [1023, '~1023 MiB'],
    [1019, '~1019 MiB'],
    [0, ''],
  ])('formats %d MiB as %j', (mib, label) => {
    expect(formatSizeMib(mib)).toBe(label);
  });

  it.each([
    ['gemma3:4b', 2374, '~2.3 GiB'],
    ['qwen3.5:9b', 5417, '~5.3 GiB'],
    ['llama3.2:latest', 0, ''],
    ['constructor', 0, ''],
  ])('sizes %s at %d MiB (%j)', (model, mib, label) => {
    expect(getSummaryModelSizeMib(model)).toBe(mib);
    expect(summaryModelSizeLabel(model)).toBe(label);
  });

  it.each([
    ['', 'gemma3:1b', true, 'gemma3:1b', true],
    ['qwen3.5:4b', 'gemma3:1b', false, 'qwen3.5:4b', false],
    ['qwen3.5:4b', 'gemma3:1b', true, 'qwen3.5:4b', true],
    ['', '', true, '', false],
  ])('selected %j, recommended %j, ready %s: %j downloaded %s', (selectedModel, recommendedModel, ready, model, downloaded) => {
    expect(resolveSummaryModelSelection({ selectedModel, recommendedModel, selectedModelReady: ready })).toEqual({
      selectedSummaryModel: model,
      summaryModelDownloaded: downloaded,
    });
  });
});
