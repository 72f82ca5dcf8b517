// The home page's dialogs: which one is open, and the message the model selector was opened with.
// Start-time recognition failures and a finished Whisper download also open or close them.
import { useCallback, useEffect, useState } from 'react';
import { toast } from 'sonner';
import { subscribeWhileLive } from '@/lib/events';
import {
  SPEAKER_IDENTIFICATION_PHASE,
  TRANSCRIPTION_ERROR_EVENT,
  transcriptService,
} from '@/services/transcriptService';
import { transcriptionEngine } from '@/engines';
import { MODEL_DOWNLOAD_COMPLETE_EVENT, transcriptionModelService } from '@/services/transcriptionModelService';
import type { TranscriptModelConfig } from '@/contexts/ConfigContext';

export type ModalName = 'modelSettings' | 'deviceSettings' | 'languageSettings' | 'modelSelector';
export type Modals = Record<ModalName, boolean>;
export type ModalMessages = Partial<Record<ModalName, string>>;

export const MODEL_READY_CLOSE_MS = 1500;

export interface ModalState {
  modals: Modals;
  messages: ModalMessages;
  showModal: (name: ModalName, message?: string) => void;
  hideModal: (name: ModalName) => void;
}

const CLOSED: Modals = { modelSettings: false, deviceSettings: false, languageSettings: false, modelSelector: false };

export function useModalState(
  transcriptModelConfig: TranscriptModelConfig,
  closeDelayMs: number = MODEL_READY_CLOSE_MS,
): ModalState {
  const [modals, setModals] = useState<Modals>(CLOSED);
  const [messages, setMessages] = useState<ModalMessages>({});

  const showModal = useCallback((name: ModalName, message?: string) => {
    setModals((m) => ({ ...m, [name]: true }));
    if (message !== undefined) setMessages((m) => ({ ...m, [name]: message }));
  }, []);

  const hideModal = useCallback((name: ModalName) => {
    setModals((m) => ({ ...m, [name]: false }));
    setMessages((m) => {
      const next = { ...m };
      delete next[name];
      return next;
    });
  }, []);

  useEffect(
    () =>
      subscribeWhileLive(TRANSCRIPTION_ERROR_EVENT, transcriptService.onTranscriptionError, (payload) => {
        // A lost speaker identification is told by the recording dock, in one line.
        if (!payload || payload.phase === 'active' || payload.phase === SPEAKER_IDENTIFICATION_PHASE) return;
        const text = payload.userMessage ?? '';
        if (payload.actionable) showModal('modelSelector', text);
        else toast.error('', { description: text, duration: 5000 });
      }),
    [showModal],
  );

  const { provider, model } = transcriptModelConfig;
  useEffect(() => {
    const timers: ReturnType<typeof setTimeout>[] = [];
    const off = subscribeWhileLive(
      MODEL_DOWNLOAD_COMPLETE_EVENT,
      transcriptionModelService.onModelDownloadComplete,
      (payload) => {
        if (!transcriptionEngine(provider)?.announcesDownloadComplete || payload?.modelName !== model) return;
        toast.success('Model ready! Closing window...', { duration: closeDelayMs });
        timers.push(setTimeout(() => hideModal('modelSelector'), closeDelayMs));
      },
    );
    return () => {
      off();
      timers.forEach(clearTimeout);
    };
  }, [provider, model, hideModal, closeDelayMs]);

  return { modals, messages, showModal, hideModal };
}
