// How the Parakeet model cards name and describe the catalogue's models.

export const RECOMMENDED_PARAKEET_MODEL = 'parakeet-tdt-0.6b-v3-int8';

const PRESENTATION: Readonly<Record<string, { friendly: string; icon: string; tagline: string }>> = {
  'parakeet-tdt-0.6b-v3-int8': { friendly: 'Lightning', icon: '⚡', tagline: 'Real time • Best for speed, great accuracy' },
  'parakeet-tdt-0.6b-v2-int8': { friendly: 'Compact', icon: '📦', tagline: 'Real time • Smaller size' },
};

export const parakeetPresentation = (name: string) =>
  Object.hasOwn(PRESENTATION, name) ? PRESENTATION[name] : undefined;
export const parakeetFriendlyName = (name: string) => parakeetPresentation(name)?.friendly ?? name;
