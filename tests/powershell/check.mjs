// Syntax and encoding check of every PowerShell script in the payload.
//
// Windows PowerShell 5.1 cannot run on our machines, so each .ps1 is parsed with
// the tree-sitter PowerShell grammar instead: any ERROR or MISSING node fails
// the check with file:line:column. Every script must also start with the UTF-8
// byte-order mark (without it Windows PowerShell 5.1 reads the file in the
// legacy code page and garbles the Russian texts) and must be valid UTF-8.
//
// Usage: node --liftoff-only check.mjs [folder-or-file ...]   (default: the repository's payload/)
// Exit status 0 when every file passes, 1 otherwise.

import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Parser, Language } from 'web-tree-sitter';

const here = dirname(fileURLToPath(import.meta.url));
export const repositoryRoot = resolve(here, '..', '..');
const grammarPath = join(here, 'node_modules', 'tree-sitter-powershell', 'tree-sitter-powershell.wasm');

const BOM = Buffer.from([0xef, 0xbb, 0xbf]);

let parserPromise = null;

async function loadParser() {
  if (parserPromise === null) {
    parserPromise = (async () => {
      await Parser.init();
      const language = await Language.load(grammarPath);
      const parser = new Parser();
      parser.setLanguage(language);
      return parser;
    })();
  }
  return parserPromise;
}

// Every .ps1 below the given paths, in a stable order.
export function findScripts(paths) {
  const found = [];
  const visit = (path) => {
    const info = statSync(path);
    if (info.isDirectory()) {
      for (const name of readdirSync(path).sort()) {
        visit(join(path, name));
      }
    } else if (info.isFile() && path.toLowerCase().endsWith('.ps1')) {
      found.push(path);
    }
  };
  for (const path of paths) {
    visit(path);
  }
  return found;
}

function collectSyntaxProblems(node, problems) {
  if (node.type === 'ERROR' || node.isMissing) {
    const what = node.isMissing ? `missing ${node.type}` : 'syntax error';
    // Rows and columns are zero-based in tree-sitter.
    problems.push({
      line: node.startPosition.row + 1,
      column: node.startPosition.column + 1,
      message: what,
    });
    if (node.type === 'ERROR') {
      // The first error of a broken region is the useful one; its children only
      // repeat it.
      return;
    }
  }
  if (!node.hasError && !node.isMissing) {
    return;
  }
  for (let i = 0; i < node.childCount; i++) {
    collectSyntaxProblems(node.child(i), problems);
  }
}

// Returns the problems of one script's bytes: [{line, column, message}], empty when it passes.
export async function checkScriptBytes(bytes) {
  const problems = [];
  if (bytes.length < BOM.length || !bytes.subarray(0, BOM.length).equals(BOM)) {
    problems.push({ line: 1, column: 1, message: 'missing UTF-8 byte-order mark' });
  }
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    problems.push({ line: 1, column: 1, message: 'not valid UTF-8' });
    return problems;
  }
  if (text.startsWith('\uFEFF')) {
    text = text.slice(1);
  }
  if (text.trim() === '') {
    // An empty script is valid PowerShell; the grammar alone would flag it.
    return problems;
  }
  const parser = await loadParser();
  const tree = parser.parse(text);
  try {
    const syntax = [];
    collectSyntaxProblems(tree.rootNode, syntax);
    if (syntax.length === 0 && tree.rootNode.hasError) {
      // An error that no node locates should not happen; it must not pass either.
      syntax.push({ line: 1, column: 1, message: 'syntax error' });
    }
    problems.push(...syntax);
  } finally {
    tree.delete();
  }
  return problems;
}

export async function checkFiles(files, out = console) {
  let passed = 0;
  let failed = 0;
  for (const file of files) {
    const problems = await checkScriptBytes(readFileSync(file));
    const shown = relative(process.cwd(), file) || file;
    if (problems.length === 0) {
      passed++;
      out.log(`ok   ${shown}`);
    } else {
      failed++;
      for (const problem of problems) {
        out.log(`FAIL ${shown}:${problem.line}:${problem.column}: ${problem.message}`);
      }
    }
  }
  return { passed, failed };
}

async function main(argv) {
  const roots = argv.length > 0 ? argv.map((p) => resolve(p)) : [join(repositoryRoot, 'payload')];
  const files = findScripts(roots);
  if (files.length === 0) {
    // A check that looked at nothing must not look like a pass.
    console.log(`no .ps1 files found under ${roots.join(', ')}`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const { passed, failed } = await checkFiles(files);
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  // Exit explicitly: the WebAssembly runtime keeps the event loop busy for
  // seconds after the work is done.
  process.exit(await main(process.argv.slice(2)));
}
