import type { ReactNode } from 'react';
import { Toaster } from 'sonner';
import { ThemeApplier } from '@/components/appearance';
import { Sidebar } from '@/components/layout/Sidebar';

// Wraps every page: the appearance applier first, then the sidebar beside the page, then the toasts.
export function RootLayout({ children }: { children: ReactNode }) {
  return (
    <>
      <ThemeApplier />
      <div className="flex h-screen">
        <Sidebar />
        <main className="qv-main h-screen min-w-0 flex-1 overflow-hidden" data-sidebar="collapsed">
          {children}
        </main>
      </div>
      <Toaster position="bottom-center" richColors closeButton />
    </>
  );
}
