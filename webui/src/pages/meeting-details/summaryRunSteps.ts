// The steps of a summary run that need no state of the page: reading the whole transcript and the
// speaker names, checking the summary model, choosing the summary language, and asking the core to run.
import { toast } from 'sonner';
import Analytics from '@/lib/analytics';
import type { ModelConfig } from '@/services/configService';
import { configService } from '@/services/configService';
import { meetingDetailsService, type MeetingTranscript } from '@/services/meetingDetailsService';
import { summaryLanguageService } from '@/services/summaryLanguageService';

export const RUN_PAGE_SIZE = 500;
export const CHUNK_SIZE = 40000;
export const CHUNK_OVERLAP = 1000;
export const OLLAMA_EMPTY_REJECTION =
  "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.";

export class RunFailure extends Error {
  constructor(
    message: string,
    readonly reason = 'generation_error',
  ) {
    super(message);
  }
}

export const messageOf = (error: unknown) =>
  error instanceof Error ? error.message : typeof error === 'string' ? error : String(error ?? '');

// Every line of the meeting, 500 at a time.
export async function loadWholeTranscript(meetingId: string): Promise<MeetingTranscript[]> {
  const records: MeetingTranscript[] = [];
  for (;;) {
    const page = await meetingDetailsService.getTranscripts(meetingId, RUN_PAGE_SIZE, records.length);
    const got = Array.isArray(page?.transcripts) ? page.transcripts : [];
    const total = page?.total_count ?? 0;
    if (!page?.has_more && records.length + got.length >= total) {
      records.push(...got);
      return records;
    }
    if (got.length === 0) throw new Error('The transcript ended before all its lines were read');
    records.push(...got);
  }
}

export function speakerNameMap(answer: unknown): Record<string, string> {
  const names: Record<string, string> = {};
  if (!Array.isArray(answer)) return names;
  for (const entry of answer) {
    const e = entry as { speaker?: unknown; display_name?: unknown };
    if (typeof e?.speaker === 'string' && typeof e.display_name === 'string' && e.display_name) {
      names[e.speaker] = e.display_name;
    }
  }
  return names;
}

// Validation of the summary model; the text of the error that stops the run, or null.
export async function validateModel(modelConfig: ModelConfig, openModelSettings: () => void): Promise<string | null> {
  const { provider, model, ollamaEndpoint } = modelConfig;
  if (provider === 'ollama') {
    let models: unknown[];
    try {
      const list = await configService.getOllamaModels(ollamaEndpoint ?? null);
      models = Array.isArray(list) ? list : [];
    } catch (e) {
      if (messageOf(e) !== OLLAMA_EMPTY_REJECTION) return 'Failed to validate summary model. Please check model settings.';
      models = [];
    }
    return models.length > 0 ? null : 'No Ollama models found. Please download gemma3:1b from Model Settings.';
  }
  if (provider === 'builtin-ai') {
    if (!model) {
      openModelSettings();
      return 'No built-in AI model selected. Please select a model in settings.';
    }
    let ready: boolean;
    try {
      ready = Boolean(await meetingDetailsService.builtinModelReady(model));
    } catch {
      return 'Failed to validate summary model. Please check model settings.';
    }
    if (!ready) {
      openModelSettings();
      return 'Built-in AI model is not ready. Please check model settings.';
    }
  }
  return null;
}

// The language the summary is written in: the meeting's saved choice, else the one detected for it
// before, else one detected now (a tie between two is said); null for Auto.
export async function summaryLanguageFor(meetingId: string, texts: string[]): Promise<string | null> {
  try {
    const saved = await summaryLanguageService.getMeetingSummaryLanguage(meetingId);
    if (saved.language) return saved.language;
  } catch {
    toast.warning('Could not load saved summary language', { description: 'Using Auto for this generation.' });
    return null;
  }
  try {
    const cached = await summaryLanguageService.getMeetingDetectedSummaryLanguage(meetingId);
    if (cached) return cached;
  } catch (e) {
    console.warn('Failed to read the detected summary language:', e);
  }
  try {
    const detected = await summaryLanguageService.detectAndCacheSummaryLanguage(meetingId, texts);
    if (detected.reason === 'tie') {
      toast.warning('Bilingual transcript detected', {
        description: 'Pick a summary language manually if Auto chooses the wrong fallback.',
      });
    }
    return detected.language;
  } catch (e) {
    console.warn('Failed to detect the summary language:', e);
    return null;
  }
}

export interface RunRequest {
  meetingId: string;
  createdAt: string;
  text: string;
  texts: string[];
  customPrompt: string;
  regen: boolean;
  provider: string;
  model: string;
  // Read when the request is sent, after the language has been chosen.
  templateId: () => string;
}

// Reports and says the run's start, and asks the core to run it; the core's answer names the run.
export async function requestRun(run: RunRequest) {
  const created = new Date(run.createdAt).getTime();
  void Analytics.trackSummaryGenerationStarted(
    run.provider,
    run.model,
    run.text.length,
    Number.isNaN(created) ? undefined : (Date.now() - created) / 60000,
  );
  if (run.customPrompt.trim()) void Analytics.trackCustomPromptUsed(run.customPrompt.trim().length);
  toast.info(run.regen ? 'Regenerating summary...' : 'Generating summary...', {
    description: `Using ${run.provider}/${run.model}`,
    duration: 3000,
  });

  const summaryLanguage = await summaryLanguageFor(run.meetingId, run.texts);
  return meetingDetailsService.processTranscript({
    text: run.text,
    model: run.provider,
    modelName: run.model,
    meetingId: run.meetingId,
    chunkSize: CHUNK_SIZE,
    overlap: CHUNK_OVERLAP,
    customPrompt: run.customPrompt,
    templateId: run.templateId(),
    summaryLanguage,
  });
}
