// The check that runs before every recording start: is a speech recognition model ready for the
// configured engine? A start that would fail for want of a model never reaches the core.
import { toast } from 'sonner';
import Analytics from '@/lib/analytics';
import { configService } from '@/services/configService';
import { transcriptionModelService } from '@/services/transcriptionModelService';
import { translationService } from '@/services/translationService';

export const MODEL_SETUP_REQUIRED = 'Transcription model setup required';

export type StartLocation = 'home_page' | 'sidebar_auto' | 'sidebar_direct';

async function configuredProvider(): Promise<string> {
  try {
    const record = await configService.getTranscriptConfig();
    return record?.provider || 'parakeet';
  } catch {
    return 'parakeet';
  }
}

async function providerReady(provider: string): Promise<boolean> {
  try {
    await transcriptionModelService.init(provider);
    return (await transcriptionModelService.hasAvailableModels(provider)) === true;
  } catch (error) {
    console.warn('[HomePage] Recognition readiness check failed:', error);
    return false;
  }
}

function isDownloadingStatus(status: unknown): boolean {
  if (status === 'Downloading') return true;
  return typeof status === 'object' && status !== null && 'Downloading' in status;
}

async function downloadRunning(provider: string): Promise<boolean> {
  try {
    const models = await transcriptionModelService.getAvailableModels(provider);
    return Array.isArray(models) && models.some((m) => isDownloadingStatus(m?.status));
  } catch {
    return false;
  }
}

// True when recognition can start. When it cannot, explains why (toast, and the model dialog when
// no model exists at all) before answering false.
export async function checkTranscriptionReady(
  location: StartLocation,
  openModelSelector: (message: string) => void,
): Promise<boolean> {
  try {
    const settings = await translationService.getSettings();
    if (settings?.live_asr_engine === 'voxtral') return true;
  } catch (error) {
    console.warn('[HomePage] Failed to read translation settings before start:', error);
  }

  const provider = await configuredProvider();
  const supported = transcriptionModelService.hasModelCommands(provider);
  let ready = false;
  if (!supported) console.error('Unsupported transcription provider: ' + provider);
  else ready = await providerReady(provider);
  if (ready) return true;

  if (supported && (await downloadRunning(provider))) {
    toast.info('Model download in progress', {
      description: 'Please wait for the transcription model to finish downloading before recording.',
      duration: 5000,
    });
    void Analytics.trackButtonClick('start_recording_blocked_downloading', location);
  } else {
    toast.error('Transcription model not ready', {
      description: 'Please download a transcription model before recording.',
      duration: 5000,
    });
    openModelSelector(MODEL_SETUP_REQUIRED);
    void Analytics.trackButtonClick('start_recording_blocked_missing', location);
  }
  return false;
}

const two = (n: number) => String(n).padStart(2, '0');

// "Meeting DD_MM_YY_HH_MM_SS" in local time.
export function newMeetingName(now: Date = new Date()): string {
  const parts = [
    now.getDate(),
    now.getMonth() + 1,
    now.getFullYear() % 100,
    now.getHours(),
    now.getMinutes(),
    now.getSeconds(),
  ];
  return 'Meeting ' + parts.map(two).join('_');
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}
