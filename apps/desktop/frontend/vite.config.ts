import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig, type Plugin } from "vitest/config";

const root = fileURLToPath(new URL(".", import.meta.url));
const src = join(root, "src");

const sha256 = (text: string | Buffer) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;

// Inline scripts that the page writes into its sandboxed message frames live
// in files named *.frame.js and are imported with "?raw", so the text the
// frame runs is byte for byte the file. A srcdoc frame inherits this page's
// content policy, and a frame's script must pass both that policy and the
// frame's own nonce policy; allowing each frame script by its hash lets
// exactly those scripts through without opening the page to inline script.
function frameScriptHashes(dir: string): string[] {
  const out: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...frameScriptHashes(path));
    else if (entry.name.endsWith(".frame.js")) {
      out.push(sha256(readFileSync(path)));
    }
  }
  return out.sort();
}

export function contentPolicy(hashes: string[]): string {
  return [
    "default-src 'self'",
    ["script-src 'self'", ...hashes].join(" "),
    // Inline styles: the message frames carry the mail's own style sheets
    // and style attributes, and they inherit this policy.
    "style-src 'self' 'unsafe-inline'",
    // No remote image, ever: the page and the message frames (which inherit
    // this policy) show remote images only as the program's copies, fetched
    // once the user allows them and handed over as data: addresses. Anything
    // that renders a remote address by mistake then fails closed.
    "img-src 'self' data: blob: cid:",
    "font-src 'self' data:",
    "connect-src 'self'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

// Inline scripts of index.html itself (the theme applied before the first
// paint), hashed as they stand in the final page.
function inlineScriptHashes(html: string): string[] {
  const out: string[] = [];
  for (const match of html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)) {
    if (match[1]?.trim()) out.push(sha256(match[1]));
  }
  return out;
}

function contentPolicyPlugin(): Plugin {
  return {
    name: "varlo-content-policy",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const policy = contentPolicy([...inlineScriptHashes(html), ...frameScriptHashes(src)]);
        return html.replace("__VARLO_CONTENT_POLICY__", policy);
      },
    },
  };
}

export default defineConfig({
  plugins: [tailwindcss(), contentPolicyPlugin()],
  resolve: { alias: { "@": src } },
  base: "/",
  build: {
    target: "es2022",
    // One style sheet and one entry script, as index.html promises.
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      onwarn(warning, warn) {
        // React's "use client" markers mean nothing to a page without a server.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    // Plain Node unless a file asks for a DOM (@vitest-environment happy-dom):
    // setting up a DOM per file costs more than most of these tests.
    environment: "node",
    include: ["src/**/*.test.{ts,tsx}"],
    // Each file runs in one worker thread; a small pool keeps CI's two cores
    // free for the C++ tests running beside it.
    pool: "threads",
    maxWorkers: 2,
    css: false,
  },
});
