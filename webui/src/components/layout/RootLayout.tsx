import * as Tooltip from '@radix-ui/react-tooltip';
import { useCallback, useEffect, useRef, useState, type ComponentType, type ReactNode } from 'react';
import { toast, Toaster } from 'sonner';
import { ThemeApplier, useResolvedTheme } from '@/components/appearance';
import { DownloadToastManager } from '@/components/downloads/DownloadToastManager';
import { CloseWithoutTray } from '@/components/layout/CloseWithoutTray';
import {
  betaFeatureDisabledToast,
  DropOverlay,
  ImportDialogHost,
  ImportDialogProvider,
  useImportDialog,
} from '@/components/import/ImportDialogContext';
import { Sidebar } from '@/components/layout/Sidebar';
import { SkipLinks } from '@/components/layout/SkipLinks';
import { UserNotices } from '@/components/layout/UserNotices';
import { useFocusOnPageChange } from '@/hooks/useFocusOnPageChange';
import { useMotionAfterStart } from '@/hooks/useMotionAfterStart';
import { AnalyticsConsentProvider } from '@/contexts/AnalyticsConsentContext';
import { ConfigProvider } from '@/contexts/ConfigContext';
import { OllamaDownloadProvider } from '@/contexts/OllamaDownloadContext';
import { OnboardingProvider } from '@/contexts/OnboardingContext';
import { RecordingPostProcessingProvider } from '@/contexts/RecordingPostProcessingContext';
import { RecordingStateProvider } from '@/contexts/RecordingStateContext';
import { SidebarProvider, useSidebar } from '@/contexts/SidebarContext';
import { TranscriptProvider } from '@/contexts/TranscriptContext';
import { TranslationProvider } from '@/contexts/TranslationContext';
import { UpdateCheckProvider } from '@/contexts/UpdateCheckContext';
import { loadBetaFeatures } from '@/lib/betaFeatures';
import { isImportablePath, SUPPORTED_FORMATS_TEXT, type ImportChoice } from '@/lib/importFormats';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { appService } from '@/services/appService';
import { importService } from '@/services/importService';
import { onboardingService } from '@/services/onboardingService';

// The dock sits 24 px above the window's bottom edge and is about 90 px tall.
export const TOAST_BOTTOM_CLEARANCE_PX = 128;

// The toasts are the "Notifications" region after the page's own controls: Tab reaches them last,
// Alt+T (the region's key, named in its label) jumps into them, and Escape there goes back to the
// control the user came from (the region hands the focus back when it leaves).
export function leaveNotificationsOnEscape(e: KeyboardEvent): void {
  if (e.key !== 'Escape') return;
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || !active.closest('[data-sonner-toaster]')) return;
  e.preventDefault();
  active.blur();
}

// The toasts' list items are Tab stops of their own: a stop that does nothing and says only what the
// live region already said. They are taken out of the Tab order as they come; their buttons stay in
// it, and the region's key still reaches the list.
export function ToastTabStops() {
  useEffect(() => {
    const untab = (root: ParentNode) => {
      for (const li of root.querySelectorAll<HTMLElement>('li[data-sonner-toast][tabindex="0"]')) li.tabIndex = -1;
    };
    const region = document.querySelector('section[data-react-aria-top-layer]') ?? document.body;
    untab(region);
    const observer = new MutationObserver(() => untab(region));
    observer.observe(region, { childList: true, subtree: true });
    return () => observer.disconnect();
  }, []);
  return null;
}

function MainContent({ children }: { children: ReactNode }) {
  const { isCollapsed } = useSidebar();
  const motion = useMotionAfterStart();
  const mainRef = useRef<HTMLElement>(null);
  useFocusOnPageChange(mainRef);
  return (
    <main
      ref={mainRef}
      tabIndex={-1}
      className="qv-main h-screen min-w-0 flex-1 overflow-hidden outline-none"
      data-sidebar={isCollapsed ? 'collapsed' : 'expanded'}
      data-motion={motion ? 'on' : 'off'}
    >
      {children}
    </main>
  );
}

function ImportAwareSidebar() {
  const { openImportDialog } = useImportDialog();
  return <Sidebar onImportAudio={() => openImportDialog()} />;
}

// The shared providers, outermost first; each may use every provider outside it.
export function Providers({
  children,
  onOpenImport,
}: {
  children: ReactNode;
  onOpenImport?: (choice: ImportChoice | null) => void;
}) {
  return (
    <AnalyticsConsentProvider>
      <RecordingStateProvider>
        <TranscriptProvider>
          <TranslationProvider>
            <ConfigProvider>
              <OllamaDownloadProvider>
                <OnboardingProvider>
                  <UpdateCheckProvider>
                    <SidebarProvider>
                      <RecordingPostProcessingProvider>
                        <Tooltip.Provider delayDuration={300}>
                          <ImportDialogProvider onOpen={onOpenImport}>{children}</ImportDialogProvider>
                        </Tooltip.Provider>
                      </RecordingPostProcessingProvider>
                    </SidebarProvider>
                  </UpdateCheckProvider>
                </OnboardingProvider>
              </OllamaDownloadProvider>
            </ConfigProvider>
          </TranslationProvider>
        </TranscriptProvider>
      </RecordingStateProvider>
    </AnalyticsConsentProvider>
  );
}

// Wraps every page. The main window renders at once; when the core reports the onboarding as not
// completed (or cannot say), the onboarding flow takes its place for the rest of the page load.
// The browser's own file drags over the page, with the same overlay, checks and toasts as the
// window's; the first importable file opens the dialog. Answers the clean-up.
function listenForBrowserDrops(
  setDragOver: (over: boolean) => void,
  openImport: (choice: ImportChoice | null) => void,
): () => void {
  const carriesFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');
  let depth = 0;
  const enter = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    depth += 1;
    if (loadBetaFeatures().importAndRetranscribe) setDragOver(true);
  };
  const over = (e: DragEvent) => {
    if (carriesFiles(e)) e.preventDefault();
  };
  const leave = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) setDragOver(false);
  };
  const drop = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    depth = 0;
    setDragOver(false);
    if (!loadBetaFeatures().importAndRetranscribe) {
      betaFeatureDisabledToast();
      return;
    }
    const files = Array.from(e.dataTransfer?.files ?? []);
    const audio = files.find((f) => isImportablePath(f.name));
    if (audio) {
      console.log('[Layout] Audio file dropped:', audio.name);
      openImport(audio);
    } else if (files.length > 0) {
      toast.error('Please drop an audio file', { description: 'Supported formats: ' + SUPPORTED_FORMATS_TEXT });
    }
  };
  window.addEventListener('dragenter', enter);
  window.addEventListener('dragover', over);
  window.addEventListener('dragleave', leave);
  window.addEventListener('drop', drop);
  return () => {
    window.removeEventListener('dragenter', enter);
    window.removeEventListener('dragover', over);
    window.removeEventListener('dragleave', leave);
    window.removeEventListener('drop', drop);
  };
}

export function RootLayout({
  children,
  onboardingFlow: OnboardingFlow,
}: {
  children: ReactNode;
  onboardingFlow?: ComponentType;
}) {
  const [showOnboarding, setShowOnboarding] = useState(false);
  // The toasts follow the page's appearance (their own default is light).
  const theme = useResolvedTheme();
  const [dragOver, setDragOver] = useState(false);
  const [importOpen, setImportOpen] = useState(false);
  const [importPath, setImportPath] = useState<ImportChoice | null>(null);
  const openImport = useCallback((choice: ImportChoice | null) => {
    setImportPath(choice);
    setImportOpen(true);
  }, []);
  const closeImport = useCallback(() => {
    setImportOpen(false);
    setImportPath(null);
  }, []);

  useEffect(() => {
    let live = true;
    onboardingService
      .getOnboardingStatus()
      .then((record) => {
        if (!live) return;
        if (record?.completed) {
          console.log('[Layout] Onboarding completed, showing main app');
        } else {
          console.log('[Layout] Onboarding not completed, showing onboarding flow');
          setShowOnboarding(true);
        }
      })
      .catch((error: unknown) => {
        if (!live) return;
        console.error('[Layout] Failed to check onboarding status:', error);
        setShowOnboarding(true);
      });
    const noMenu = (e: Event) => e.preventDefault();
    document.addEventListener('contextmenu', noMenu);
    // Closing the window only hides it; on a desktop without a tray, Ctrl+Q is the way out.
    const quitKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || e.key.toLowerCase() !== 'q') return;
      if (!appService.isWindowShell()) return;
      e.preventDefault();
      void appService.quit().catch((error: unknown) => console.error('[Layout] Failed to quit:', error));
    };
    document.addEventListener('keydown', quitKey);
    // How the user last moved through the page, for the landmarks that take the focus by themselves.
    const byPointer = () => (document.documentElement.dataset.input = 'pointer');
    const byKeys = () => (document.documentElement.dataset.input = 'keys');
    document.addEventListener('pointerdown', byPointer, true);
    document.addEventListener('keydown', byKeys, true);
    document.addEventListener('keydown', leaveNotificationsOnEscape);
    // Full loads (the tray's settings and start items, a reload) leave the page too: with unsaved
    // summary edits the web view asks before it lets them through.
    const beforeUnload = (e: BeforeUnloadEvent) => {
      if (!unsavedChangesGuard.hasUnsavedChanges()) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', beforeUnload);
    return () => {
      live = false;
      document.removeEventListener('contextmenu', noMenu);
      document.removeEventListener('keydown', quitKey);
      document.removeEventListener('pointerdown', byPointer, true);
      document.removeEventListener('keydown', byKeys, true);
      document.removeEventListener('keydown', leaveNotificationsOnEscape);
      window.removeEventListener('beforeunload', beforeUnload);
    };
  }, []);

  // File drops open the import dialog: the shell reports them with their paths; in a browser the
  // page also sees the dropped files itself.
  useEffect(() => {
    if (showOnboarding) return;
    const stopBrowserDrops = importService.offersBrowserFiles()
      ? listenForBrowserDrops(setDragOver, openImport)
      : undefined;
    const subscription = importService.onFileDrag((event) => {
      if (event.type === 'enter') {
        if (loadBetaFeatures().importAndRetranscribe) setDragOver(true);
      } else if (event.type === 'leave') {
        setDragOver(false);
      } else {
        setDragOver(false);
        if (!loadBetaFeatures().importAndRetranscribe) {
          betaFeatureDisabledToast();
          return;
        }
        const audio = event.paths.find(isImportablePath);
        if (audio) {
          console.log('[Layout] Audio file dropped:', audio);
          openImport(audio);
        } else if (event.paths.length > 0) {
          toast.error('Please drop an audio file', { description: 'Supported formats: ' + SUPPORTED_FORMATS_TEXT });
        }
      }
    });
    // A subscription that completes after the teardown is undone as soon as it does.
    return () => {
      stopBrowserDrops?.();
      void subscription.then((off) => off());
    };
  }, [showOnboarding, openImport]);

  // Until the onboarding flow is mounted here, the main window stays in its place.
  const onboarding = showOnboarding && OnboardingFlow !== undefined;

  return (
    <>
      <ThemeApplier />
      <Providers onOpenImport={openImport}>
        <DownloadToastManager quiet={onboarding} />
        <UserNotices />
        <CloseWithoutTray />
        {onboarding ? (
          <OnboardingFlow />
        ) : (
          <div className="flex h-screen">
            <SkipLinks />
            <ImportAwareSidebar />
            <MainContent>{children}</MainContent>
          </div>
        )}
        <DropOverlay visible={dragOver} />
        <ImportDialogHost open={importOpen} onClose={closeImport} preselectedPath={importPath} />
      </Providers>
      {/* Above the home page's recording dock (and so clear of a pointer left on its Stop button, which
          would hold a toast open for as long as it rests there); the onboarding keeps its own band free. */}
      <Toaster
        position="bottom-center"
        theme={theme}
        richColors
        closeButton
        offset={onboarding ? undefined : { bottom: TOAST_BOTTOM_CLEARANCE_PX }}
      />
      <ToastTabStops />
    </>
  );
}
