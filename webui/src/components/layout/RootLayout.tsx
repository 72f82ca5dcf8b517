import * as Tooltip from '@radix-ui/react-tooltip';
import { useEffect, useState, type ComponentType, type ReactNode } from 'react';
import { Toaster } from 'sonner';
import { ThemeApplier } from '@/components/appearance';
import { Sidebar } from '@/components/layout/Sidebar';
import { AnalyticsConsentProvider } from '@/contexts/AnalyticsConsentContext';
import { ConfigProvider } from '@/contexts/ConfigContext';
import { RecordingPostProcessingProvider } from '@/contexts/RecordingPostProcessingContext';
import { RecordingStateProvider } from '@/contexts/RecordingStateContext';
import { SidebarProvider, useSidebar } from '@/contexts/SidebarContext';
import { TranscriptProvider } from '@/contexts/TranscriptContext';
import { TranslationProvider } from '@/contexts/TranslationContext';
import { UpdateCheckProvider } from '@/contexts/UpdateCheckContext';
import { unsavedChangesGuard } from '@/lib/unsavedChangesGuard';
import { onboardingService } from '@/services/onboardingService';

function MainContent({ children }: { children: ReactNode }) {
  const { isCollapsed } = useSidebar();
  return (
    <main
      className="qv-main h-screen min-w-0 flex-1 overflow-hidden"
      data-sidebar={isCollapsed ? 'collapsed' : 'expanded'}
    >
      {children}
    </main>
  );
}

// The shared providers, outermost first; each may use every provider outside it.
export function Providers({ children }: { children: ReactNode }) {
  return (
    <AnalyticsConsentProvider>
      <RecordingStateProvider>
        <TranscriptProvider>
          <TranslationProvider>
            <ConfigProvider>
              <UpdateCheckProvider>
                <SidebarProvider>
                  <RecordingPostProcessingProvider>
                    <Tooltip.Provider delayDuration={300}>{children}</Tooltip.Provider>
                  </RecordingPostProcessingProvider>
                </SidebarProvider>
              </UpdateCheckProvider>
            </ConfigProvider>
          </TranslationProvider>
        </TranscriptProvider>
      </RecordingStateProvider>
    </AnalyticsConsentProvider>
  );
}

// Wraps every page. The main window renders at once; when the core reports the onboarding as not
// completed (or cannot say), the onboarding flow takes its place for the rest of the page load.
export function RootLayout({
  children,
  onboardingFlow: OnboardingFlow,
}: {
  children: ReactNode;
  onboardingFlow?: ComponentType;
}) {
  const [showOnboarding, setShowOnboarding] = useState(false);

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
      window.removeEventListener('beforeunload', beforeUnload);
    };
  }, []);

  // Until the onboarding flow is mounted here, the main window stays in its place.
  const onboarding = showOnboarding && OnboardingFlow !== undefined;

  return (
    <>
      <ThemeApplier />
      <Providers>
        {onboarding ? (
          <OnboardingFlow />
        ) : (
          <div className="flex h-screen">
            <Sidebar />
            <MainContent>{children}</MainContent>
          </div>
        )}
      </Providers>
      <Toaster position="bottom-center" richColors closeButton />
    </>
  );
}
