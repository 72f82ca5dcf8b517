import { Route, Routes } from 'react-router-dom';
import { RootLayout } from '@/components/layout/RootLayout';
import { OnboardingFlow } from '@/components/onboarding/OnboardingFlow';
import { HomePage } from '@/pages/HomePage';
import { MeetingDetailsPage } from '@/pages/MeetingDetailsPage';
import { NotFoundPage } from '@/pages/NotFoundPage';
import { NotePage } from '@/pages/NotePage';
import { PeoplePage } from '@/pages/PeoplePage';
import { SettingsPage } from '@/pages/SettingsPage';

export function App() {
  return (
    <RootLayout onboardingFlow={OnboardingFlow}>
      <Routes>
        <Route path="/" element={<HomePage />} />
        <Route path="/settings" element={<SettingsPage />} />
        <Route path="/people" element={<PeoplePage />} />
        <Route path="/meeting-details" element={<MeetingDetailsPage />} />
        <Route path="/notes/:id" element={<NotePage />} />
        <Route path="*" element={<NotFoundPage />} />
      </Routes>
    </RootLayout>
  );
}
