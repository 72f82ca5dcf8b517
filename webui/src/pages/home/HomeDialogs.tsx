// The home page's dialogs: preferences, audio devices, recognition language and the transcription
// model. The settings panels they frame come from the settings page; each has its place below.
import { useCallback } from 'react';
import { toast } from 'sonner';
import { DeviceSelection } from '@/components/settings/DeviceSelection';
import { GeneralSettings } from '@/components/settings/GeneralSettings';
import { TranscriptSettings } from '@/components/transcription/TranscriptSettings';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { useConfig } from '@/contexts/ConfigContext';
import { transcriptionEngine } from '@/engines';
import { QUICK_PROVIDERS } from '@/lib/llmProviders';
import { LanguageSelector } from './LanguageSelector';
import type { ModalName, ModalState } from './useModalState';

export const SUMMARY_PROVIDERS: readonly { value: string; label: string }[] = QUICK_PROVIDERS;

interface FrameProps {
  open: boolean;
  onClose: () => void;
  title: string;
  closeLabel: string;
  children: React.ReactNode;
  footer: React.ReactNode;
}

function Frame({ open, onClose, title, closeLabel, children, footer }: FrameProps) {
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      <DialogContent closeLabel={closeLabel} className="max-h-[85vh] overflow-y-auto">
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription className="sr-only">{title}</DialogDescription>
        </DialogHeader>
        {children}
        <DialogFooter>{footer}</DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function SummaryModelConfiguration() {
  const { modelConfig, setModelConfig, modelOptions, models, error } = useConfig();
  const options = modelOptions[modelConfig.provider] ?? [];
  return (
    <section className="flex flex-col gap-2 text-sm">
      <h3 className="font-semibold">AI Model Configuration</h3>
      <p className="font-medium">Summarization Model</p>
      <div className="flex gap-2">
        <select
          aria-label="Summarization provider"
          value={modelConfig.provider}
          onChange={(e) => {
            const provider = e.target.value;
            setModelConfig((prev) => ({ ...prev, provider, model: modelOptions[provider]?.[0] ?? '' }));
          }}
          className="rounded-md border bg-background px-2 py-1.5"
        >
          {SUMMARY_PROVIDERS.map(({ value, label }) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        <select
          aria-label="Summarization model"
          value={modelConfig.model}
          onChange={(e) => setModelConfig((prev) => ({ ...prev, model: e.target.value }))}
          className="min-w-0 flex-1 rounded-md border bg-background px-2 py-1.5"
        >
          {!options.includes(modelConfig.model) && <option value={modelConfig.model}>{modelConfig.model}</option>}
          {options.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      </div>
      {modelConfig.provider === 'ollama' && (
        <div className="flex flex-col gap-2">
          <p className="font-medium">Available Ollama Models</p>
          {error && <p className="rounded-md border border-destructive p-2 text-destructive">{error}</p>}
          {models.map((m) => (
            <button
              key={m.name}
              type="button"
              onClick={() => setModelConfig((prev) => ({ ...prev, model: m.name }))}
              className="flex flex-col items-start rounded-md border p-2 text-left"
            >
              <span className="font-medium">{m.name}</span>
              <span className="text-xs text-muted-foreground">Size: {String(m.size ?? '')}</span>
              <span className="text-xs text-muted-foreground">Modified: {String(m.modified ?? '')}</span>
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

export function HomeDialogs({ modals, messages, hideModal, isRecording }: ModalState & { isRecording: boolean }) {
  const config = useConfig();
  const close = (name: ModalName) => () => hideModal(name);
  const closeModelSelector = useCallback(() => hideModal('modelSelector'), [hideModal]);
  const { micDevice, systemDevice } = config.selectedDevices;
  const selectorMessage = messages.modelSelector;

  return (
    <>
      <Frame
        open={modals.modelSettings}
        onClose={close('modelSettings')}
        title="Preferences"
        closeLabel="Close preferences"
        footer={<Button onClick={close('modelSettings')}>Done</Button>}
      >
        <GeneralSettings />
        <SummaryModelConfiguration />
      </Frame>

      <Frame
        open={modals.deviceSettings}
        onClose={close('deviceSettings')}
        title="Audio device settings"
        closeLabel="Close audio device settings"
        footer={
          <Button
            onClick={() => {
              toast.success('Devices selected', {
                description: `Microphone: ${micDevice || 'Default'}, System Audio: ${systemDevice || 'Default'}`,
              });
              hideModal('deviceSettings');
            }}
          >
            Done
          </Button>
        }
      >
        <DeviceSelection
          selectedDevices={config.selectedDevices}
          onDeviceChange={config.setSelectedDevices}
          disabled={isRecording}
        />
      </Frame>

      <Frame
        open={modals.languageSettings}
        onClose={close('languageSettings')}
        title="Language settings"
        closeLabel="Close language settings"
        footer={<Button onClick={close('languageSettings')}>Done</Button>}
      >
        <LanguageSelector
          selectedLanguage={config.selectedLanguage}
          onLanguageChange={config.setSelectedLanguage}
          provider={config.transcriptModelConfig.provider}
        />
        {isRecording && transcriptionEngine(config.transcriptModelConfig.provider)?.takesLanguage && (
          <p className="text-sm text-muted-foreground">
            Changes take effect from the next speech segment. Earlier transcript lines stay as recorded.
          </p>
        )}
      </Frame>

      <Frame
        open={modals.modelSelector}
        onClose={close('modelSelector')}
        title={selectorMessage ? 'Speech Recognition Setup Required' : 'Transcription Model Settings'}
        closeLabel="Close transcription model settings"
        footer={
          <div className="flex w-full items-center justify-between gap-4">
            <label className="flex items-center gap-2 text-sm">
              <input
                type="checkbox"
                role="switch"
                aria-label="Show confidence indicators"
                checked={config.showConfidenceIndicator}
                onChange={(e) => config.toggleConfidenceIndicator(e.target.checked)}
              />
              <span className="flex flex-col">
                <span>Show confidence indicators</span>
                <span className="text-xs text-muted-foreground">
                  Display colored dots showing transcription confidence quality
                </span>
              </span>
            </label>
            <Button variant={selectorMessage ? 'outline' : 'default'} onClick={close('modelSelector')}>
              {selectorMessage ? 'Cancel' : 'Done'}
            </Button>
          </div>
        }
      >
        {/* Choosing a model closes the dialog. */}
        <TranscriptSettings
          transcriptModelConfig={config.transcriptModelConfig}
          setTranscriptModelConfig={config.setTranscriptModelConfig}
          onModelSelect={closeModelSelector}
        />
      </Frame>
    </>
  );
}
