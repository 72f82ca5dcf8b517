// The synthetic Parakeet models (tools/gen_parakeet_test_models.py) installed as the default
// catalogue model of a core's home, so a recording can start and transcribe without real weights.
// The files carry the catalogue's exact sizes (sparse), which is how the core knows a model is
// complete. The graphs keep the real model's frame rate (10 ms hops, subsampling 8) and say
// STAND_IN_SENTENCE once for every utterance they hear, a word per 320 ms at most, whatever the
// speech: a line's words are the sentence or, for an utterance shorter than it, its first words.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { SOURCE_DIR } from './harness.mjs';

export const STAND_IN_SENTENCE = 'Hello everyone, thank you for joining.';
export const DEFAULT_MODEL = 'parakeet-tdt-0.6b-v3-int8';
// File sizes of the default catalogue entry, in the generator's --pad-to order.
const CATALOGUE_SIZES = [652183999, 18202004, 139764, 93939];
const APP_IDENTIFIER = 'com.morvek.quorvantelix-v2';

export function modelFolder(home, name = DEFAULT_MODEL) {
  return join(home, 'data', APP_IDENTIFIER, 'models', 'parakeet', name);
}

function standInTool() {
  return process.env.QV_PARAKEET_STAND_IN ?? join(SOURCE_DIR, 'build', 'tests', 'qv_parakeet_stand_in');
}

// Installs the stand-in as the default catalogue model of a core's home: generated once per build
// tree with the runtime's optimised copies beside it and linked into place, so a core opens it at
// the cost of a cached model.
export function installParakeetModel(home) {
  const folder = modelFolder(home);
  execFileSync(standInTool(), [folder, STAND_IN_SENTENCE]);
  return folder;
}

// Writes the synthetic default model's four files (catalogue sizes, sparse) into `folder`, as a
// model-hosting service serves them.
export function makeParakeetModel(folder) {
  execFileSync('/usr/bin/python3', [
    join(SOURCE_DIR, 'tools', 'gen_parakeet_test_models.py'),
    folder,
    '--mel', '2',
    '--hop', '160',
    '--subsample', '8',
    '--vocab-size', '8193',
    '--state-width', '640',
    '--quantized',
    '--say', STAND_IN_SENTENCE,
    '--pad-to', ...CATALOGUE_SIZES.map(String),
  ]);
  return folder;
}
