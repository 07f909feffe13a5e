// Reads the page's call table (src/lib/methods.ts) without building the page:
// the file holds data only, so stripping its types is enough.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const tableFile = fileURLToPath(new URL("../src/lib/methods.ts", import.meta.url));

// Every "Service.Method" the page calls, with the program's service names
// (the page's Search is the program's DesktopSearch), sorted.
export async function pageMethodNames(file = tableFile) {
  const { outputText } = ts.transpileModule(readFileSync(file, "utf8"), {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  });
  const mod = await import(`data:text/javascript;base64,${Buffer.from(outputText).toString("base64")}`);
  const names = [];
  for (const [service, list] of Object.entries(mod.methods)) {
    const bound = mod.boundServiceName[service] ?? service;
    for (const method of list) names.push(`${bound}.${method}`);
  }
  return names.sort();
}

// What differs between the page's names and the program's: each list sorted;
// repeats on either side are reported too.
export function compareMethodNames(page, program) {
  const dupes = (list) => list.filter((n, i) => list.indexOf(n) !== i);
  const pageSet = new Set(page);
  const programSet = new Set(program);
  return {
    missingInProgram: [...pageSet].filter((n) => !programSet.has(n)).sort(),
    missingInPage: [...programSet].filter((n) => !pageSet.has(n)).sort(),
    repeated: [...new Set([...dupes(page), ...dupes(program)])].sort(),
  };
}
