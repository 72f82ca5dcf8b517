// The speaker identification that follows a saved recording or an import, in the background.
import { toast } from 'sonner';
import { speakerIdentificationFailure } from '@/lib/speakers';
import { identifyRecordingSpeakers } from '@/services/speakerMemoryService';
import { counted } from '@/lib/utils';

// A core without the command, or a meeting without saved audio, is not worth a message. Missing
// voice models are said once per session of the page after a recording (a reload from the tray
// keeps it), not after every recording; an import, which the user asked for just now, always says
// why its speakers have no names.
const VOICE_MODELS_REPORTED_KEY = 'qv-voice-models-reported';

function firstVoiceModelsReport(): boolean {
  try {
    if (window.sessionStorage.getItem(VOICE_MODELS_REPORTED_KEY) === '1') return false;
    window.sessionStorage.setItem(VOICE_MODELS_REPORTED_KEY, '1');
  } catch {
    // without storage the message may come again; it is still true
  }
  return true;
}

function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function startSpeakerIdentification(meetingId: string, { always = false } = {}): void {
  identifyRecordingSpeakers(meetingId)
    .then((result) => {
      toast.success(
        `Speakers identified: ${counted(result?.detected_speakers ?? 0, 'voice')} across ${counted(result?.updated_segments ?? 0, 'passage')}.`,
        {
          // The labels the lines had during the call change here: said, not done silently.
          description:
            (result?.updated_segments
              ? 'Lines labelled Others or Unknown speaker during the call now name the voice they were heard in (Speaker 1, Speaker 2…). '
              : '') + 'Check the names in the meeting; fix any line and the rest follows.',
        },
      );
    })
    .catch((error: unknown) => {
      const text = failureText(error);
      if (text.includes('no saved audio')) return;
      if (text === 'Command speaker_identify_recording not found') {
        console.info('[PostProcessing] Speaker identification is not available in this build');
        return;
      }
      const failure = speakerIdentificationFailure(text);
      if (failure.models && !always && !firstVoiceModelsReport()) {
        console.warn('[PostProcessing] Speaker identification failed:', text);
        return;
      }
      toast.warning(failure.title, { description: failure.description });
    });
}
