// The Whisper engine as the UI shows it.
import { WhisperAPI } from '@/services/whisperService';
import {
  PRIMARY_WHISPER_MODELS,
  RECOMMENDED_WHISPER_MODEL,
  accuracyIcon,
  quantisationBadge,
  whisperDisplayName,
  whisperTagline,
} from '@/components/transcription/whisperModels';
import { formatModelSize } from '@/lib/modelSize';
import type { EngineModelEntry, ModelChoice, TranscriptionEngine } from './types';

// The Whisper models the Models tab offers, in its order, with their hints.
export const TRANSCRIPTION_CHOICES: readonly { id: string; hint: string }[] = [
  { id: 'large-v3-turbo', hint: 'Recommended · best accuracy/latency (benchmarked)' },
  { id: 'large-v3', hint: 'Max model · slower, same accuracy' },
  { id: 'large-v3-q5_0', hint: 'Large, compressed' },
  { id: 'medium-q5_0', hint: 'Medium · light' },
  { id: 'small', hint: 'Small · fastest' },
];

export const transcriptionLabel = (id: string) => id.replace('large-v3', 'Whisper large-v3').replace('-q5_0', ' (compressed)');

function whisperChoices(list: EngineModelEntry[], progress: ReadonlyMap<string, number>): ModelChoice[] {
  return TRANSCRIPTION_CHOICES.map(({ id, hint }) => {
    const m = list.find((e) => e.name === id);
    const status = m?.status;
    const carried = typeof status === 'object' && 'Downloading' in status ? status.Downloading.progress : undefined;
    return {
      id,
      label: transcriptionLabel(id),
      hint,
      sizeMb: m?.size_mb ?? 0,
      available: status === 'Available',
      downloading: progress.get(id) ?? carried,
    };
  });
}

export const whisperEngine: TranscriptionEngine = {
  id: 'localWhisper',
  name: 'Whisper',
  label: 'Whisper (local)',
  api: WhisperAPI,
  catalogue: {
    arrange: (models) => ({
      primary: PRIMARY_WHISPER_MODELS.flatMap((n) => models.filter((m) => m.name === n)),
      advanced: models.filter((m) => !(PRIMARY_WHISPER_MODELS as readonly string[]).includes(m.name)),
    }),
    recommended: RECOMMENDED_WHISPER_MODEL,
    displayName: whisperDisplayName,
    icon: (m) => accuracyIcon(m.accuracy),
    badge: quantisationBadge,
    tagline: (m) => `• ${whisperTagline(m.name, m.speed ?? '', m.accuracy ?? '')}`,
    details: (m) => `📦 ${formatModelSize(m.size_mb)} 🎯 ${m.accuracy} accuracy ⚡ ${m.speed} processing`,
    readyToast: (name, models) => ({
      icon: accuracyIcon(models.find((m) => m.name === name)?.accuracy ?? 'Good'),
      label: whisperDisplayName(name),
    }),
    placeholders: 3,
  },
  tracking: 'list',
  logTag: 'ModelManager',
  commands: {
    init: 'whisper_init',
    hasModels: 'whisper_has_available_models',
    listModels: 'whisper_get_available_models',
  },
  takesLanguage: true,
  announcesDownloadComplete: true,
  notesEmptyDisk: true,
  batch: { provider: 'whisper', prefix: '\u{1F3E0} Whisper: ' },
  modelsRow: { choices: whisperChoices, downloads: true, listMayFail: false },
};
