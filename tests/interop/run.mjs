// ctest's entry: node run.mjs <script> <sample server>. Skips (status 77) when the pinned
// clients are not installed yet: `scripts/setup` installs them from package-lock.json.

import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol'))) {
  console.error(`the MCP clients are not installed: run scripts/setup (or npm ci in ${here})`);
  process.exit(77);
}
const [script, server] = process.argv.slice(2);
process.env.MCP_SAMPLE_SERVER = server;
await import(join(here, script));
