import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/app";
import { installFlushDrafts } from "./features/composer";
import { readOpeningWindow } from "./features/thread-list";
import { createAppRouter } from "./app/router";
import { createQueryClient } from "./lib/query-client";
import { applyTheme, followSystemTheme, readStoredTheme } from "./lib/theme";
import "./styles.css";

// index.html already applied the stored theme before the first paint; this
// is the same rule, and from here on the system's changes are followed.
applyTheme(readStoredTheme());
followSystemTheme();
installFlushDrafts();

const queryClient = createQueryClient();
// The first rows are asked for with the accounts, before anything renders.
readOpeningWindow(queryClient, window.location.hash);
const router = createAppRouter(queryClient);
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App queryClient={queryClient} router={router} />
    </StrictMode>,
  );
}
