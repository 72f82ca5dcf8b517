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
import type { TranscriptionEngine } from './types';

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
};
