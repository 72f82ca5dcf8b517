// How the import dialog is opened (sidebar buttons, file drops) and where it lives.
import { createContext, useCallback, useContext, useMemo, type ReactNode } from 'react';
import { toast } from 'sonner';
import { ImportAudioDialog, type ImportAudioDialogProps } from '@/components/import/ImportAudioDialog';
import { useConfig } from '@/contexts/ConfigContext';
import { BETA_FEATURE_INFO } from '@/lib/betaFeatures';
import { SUPPORTED_FORMATS_TEXT, type ImportChoice } from '@/lib/importFormats';

interface ImportDialogValue {
  openImportDialog: (choice?: ImportChoice) => void;
}

const ImportDialogContext = createContext<ImportDialogValue | null>(null);

export function betaFeatureDisabledToast(): void {
  toast.error('Beta feature disabled', {
    description: `Enable "${BETA_FEATURE_INFO.importAndRetranscribe.label}" in Settings > Beta to use this feature.`,
  });
}

export function ImportDialogProvider({
  onOpen,
  children,
}: {
  onOpen?: (choice: ImportChoice | null) => void;
  children: ReactNode;
}) {
  const { betaFeatures } = useConfig();
  const enabled = betaFeatures.importAndRetranscribe;
  const openImportDialog = useCallback(
    (choice?: ImportChoice) => {
      if (!enabled) {
        betaFeatureDisabledToast();
        return;
      }
      onOpen?.(choice ?? null);
    },
    [enabled, onOpen],
  );
  const value = useMemo(() => ({ openImportDialog }), [openImportDialog]);
  return <ImportDialogContext.Provider value={value}>{children}</ImportDialogContext.Provider>;
}

export function useImportDialog(): ImportDialogValue {
  const value = useContext(ImportDialogContext);
  if (!value) throw new Error('useImportDialog must be used within ImportDialogProvider');
  return value;
}

export function ImportDialogHost(props: ImportAudioDialogProps) {
  const { betaFeatures } = useConfig();
  if (!betaFeatures.importAndRetranscribe) return null;
  return <ImportAudioDialog {...props} />;
}

export function DropOverlay({ visible }: { visible: boolean }) {
  if (!visible) return null;
  return (
    <div
      className="pointer-events-none fixed inset-0 z-[60] flex flex-col items-center justify-center gap-2 bg-black/50 backdrop-blur-sm"
      data-testid="drop-overlay"
    >
      <p className="text-xl font-semibold text-white">Drop audio file to import</p>
      <p className="text-sm text-white/80">{SUPPORTED_FORMATS_TEXT}</p>
    </div>
  );
}

