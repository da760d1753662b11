// Proves that the checker can fail: broken scripts, BOM-less scripts and an empty
// folder are refused, a sound script passes. Run with `node --test`.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { checkScriptBytes } from './check.mjs';

const checker = fileURLToPath(new URL('./check.mjs', import.meta.url));
const BOM = '\uFEFF';

const SOUND = [
  'param([string]$PayloadDir)',
  '$text = @{ Done = \'VOLMAR установлен\' }',
  'function Get-Thing {',
  '    try { [System.IO.File]::Exists($PayloadDir) } catch { throw }',
  '}',
  '',
].join('\r\n');

const cases = [
  { name: 'sound script with BOM', bytes: Buffer.from(BOM + SOUND, 'utf8'), expect: [] },
  { name: 'sound script without BOM', bytes: Buffer.from(SOUND, 'utf8'),
    expect: [{ line: 1, message: 'missing UTF-8 byte-order mark' }] },
  { name: 'unclosed brace', bytes: Buffer.from(BOM + 'function f {\n  $a = 1\n', 'utf8'),
    expect: [{ line: 2, message: 'missing }' }] },
  { name: 'unterminated string', bytes: Buffer.from(BOM + '$a = 1\n$b = "abc\n$c = 2\n', 'utf8'),
    expectSyntaxError: true },
  { name: 'stray closing parenthesis', bytes: Buffer.from(BOM + '$a = 1\n$a = (1 + 2))\n', 'utf8'),
    expect: [{ line: 2, message: 'syntax error' }] },
  { name: 'broken here-string', bytes: Buffer.from(BOM + "$x = @'\nabc\n$y = 1\n", 'utf8'),
    expectSyntaxError: true },
  { name: 'invalid UTF-8', bytes: Buffer.concat([Buffer.from(BOM + '$a = "', 'utf8'), Buffer.from([0xc3, 0x28]), Buffer.from('"\n')]),
    expect: [{ line: 1, message: 'not valid UTF-8' }] },
  { name: 'empty file', bytes: Buffer.alloc(0),
    expect: [{ line: 1, message: 'missing UTF-8 byte-order mark' }] },
];

for (const c of cases) {
  test(`checkScriptBytes: ${c.name}`, async () => {
    const problems = await checkScriptBytes(c.bytes);
    if (c.expectSyntaxError) {
      assert.ok(problems.length > 0, 'a broken script must be refused');
      assert.ok(problems.every((p) => p.message === 'syntax error' || p.message.startsWith('missing ')));
      return;
    }
    assert.deepEqual(problems.map((p) => ({ line: p.line, message: p.message })), c.expect);
  });
}

function runChecker(args) {
  return spawnSync(process.execPath, ['--liftoff-only', checker, ...args], { encoding: 'utf8' });
}

test('command line: file:line for a broken script, closing counts, exit 1', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'ps-check-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  mkdirSync(join(dir, 'installer'));
  writeFileSync(join(dir, 'Good.ps1'), BOM + SOUND);
  writeFileSync(join(dir, 'installer', 'Broken.ps1'), BOM + '$a = 1\n$a = (1 + 2))\n');
  writeFileSync(join(dir, 'installer', 'NoBom.ps1'), SOUND);
  writeFileSync(join(dir, 'installer', 'notes.txt'), 'not a script {');

  const result = runChecker([dir]);
  assert.equal(result.status, 1);
  assert.match(result.stdout, /FAIL .*installer[\\/]Broken\.ps1:2:\d+: syntax error/);
  assert.match(result.stdout, /FAIL .*installer[\\/]NoBom\.ps1:1:1: missing UTF-8 byte-order mark/);
  assert.match(result.stdout, /ok +.*Good\.ps1/);
  assert.match(result.stdout, /^1 passed, 2 failed$/m);
});

test('command line: all sound scripts pass with exit 0', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'ps-check-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, 'A.ps1'), BOM + SOUND);
  writeFileSync(join(dir, 'B.PS1'), BOM + '$x = 1\r\n');

  const result = runChecker([dir]);
  assert.equal(result.status, 0, result.stdout);
  assert.match(result.stdout, /^2 passed, 0 failed$/m);
});

test('command line: a folder without scripts fails rather than passing vacuously', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'ps-check-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));

  const result = runChecker([dir]);
  assert.equal(result.status, 1);
  assert.match(result.stdout, /no \.ps1 files found/);
});
