// The MCP Inspector's command-line mode: tools/list and tools/call over stdio.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { run, server, toolNames, watchdog } from './common.mjs';

watchdog(120);

const require = createRequire(import.meta.url);
const inspector = join(dirname(require.resolve('@modelcontextprotocol/inspector/package.json')), 'cli/build/cli.js');

async function inspect(...args) {
  const { stdout } = await promisify(execFile)(process.execPath, [inspector, '--cli', server, ...args], {
    timeout: 60000,
  });
  return JSON.parse(stdout);
}

await run([
  [
    'tools/list',
    async () => {
      const { tools } = await inspect('--method', 'tools/list');
      assert.deepEqual(tools.map((t) => t.name), toolNames);
      assert.deepEqual(Object.keys(tools.find((t) => t.name === 'add').outputSchema.properties), ['sum']);
    },
  ],
  [
    'tools/call with structured output',
    async () => {
      const result = await inspect('--method', 'tools/call', '--tool-name', 'echo', '--tool-arg', 'text=hi there');
      assert.deepEqual(result.content, [{ type: 'text', text: 'hi there' }]);
      assert.deepEqual(result.structuredContent, { length: 8, text: 'hi there', words: ['hi', 'there'] });
    },
  ],
  [
    'tools/call with integer arguments',
    async () => {
      const result = await inspect('--method', 'tools/call', '--tool-name', 'add', '--tool-arg', 'a=2', 'b=3');
      assert.deepEqual(result.structuredContent, { sum: 5 });
    },
  ],
  [
    'tools/call that fails',
    async () => {
      const result = await inspect('--method', 'tools/call', '--tool-name', 'fail', '--tool-arg', 'message=nope');
      assert.equal(result.isError, true);
      assert.equal(result.content[0].text, 'nope');
    },
  ],
]);
