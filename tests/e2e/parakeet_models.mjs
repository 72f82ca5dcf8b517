// The synthetic Parakeet models (tools/gen_parakeet_test_models.py) installed as the default
// catalogue model of a core's home, so a recording can start and transcribe without real weights.
// The files carry the catalogue's exact sizes (sparse), which is how the core knows a model is
// complete. One encoder frame per 10 ms hop (a last part-hop is padded with silence), without
// subsampling; frame j reads its token from sample 160 j of the 16 kHz speech and its duration from the
// next sample, so real speech comes out as runs of the first tokens.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { SOURCE_DIR } from './harness.mjs';

export const DEFAULT_MODEL = 'parakeet-tdt-0.6b-v3-int8';
// File sizes of the default catalogue entry, in the generator's --pad-to order.
const CATALOGUE_SIZES = [652183999, 18202004, 139764, 93939];
const APP_IDENTIFIER = 'com.morvek.quorvantelix-v2';

export function modelFolder(home, name = DEFAULT_MODEL) {
  return join(home, 'data', APP_IDENTIFIER, 'models', 'parakeet', name);
}

export function installParakeetModel(home) {
  const folder = modelFolder(home);
  execFileSync('/usr/bin/python3', [
    join(SOURCE_DIR, 'tools', 'gen_parakeet_test_models.py'),
    folder,
    '--mel', '2',
    '--hop', '160',
    '--subsample', '1',
    '--vocab-size', '8193',
    '--state-width', '640',
    '--quantized',
    '--token=0=▁Hello',
    '--token=1=,',
    '--token=2=▁world',
    '--token=3=.',
    '--pad-to', ...CATALOGUE_SIZES.map(String),
  ]);
  return folder;
}
