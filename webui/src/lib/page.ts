// Loads the page anew (the onboarding ends this way, so every provider loads again).
export const page = {
  reload: (): void => window.location.reload(),
};
