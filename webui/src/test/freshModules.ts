import { vi } from 'vitest';

// Files that share a worker share the libraries it has loaded, but each imports the web UI's own
// modules afresh: a module's state (a pending wait, a started client, a cache) stays with the file
// that left it, and whatever that file left running talks to its own copies, not to the next file's.
vi.resetModules();
