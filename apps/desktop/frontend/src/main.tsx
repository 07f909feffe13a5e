import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/app";
import { createAppRouter } from "./app/router";
import { installFlushDrafts } from "./lib/flush-drafts";
import { createQueryClient } from "./lib/query-client";
import { applyTheme, followSystemTheme, readStoredTheme } from "./lib/theme";
import "./styles.css";

// index.html already applied the stored theme before the first paint; this
// is the same rule, and from here on the system's changes are followed.
applyTheme(readStoredTheme());
followSystemTheme();
installFlushDrafts();

const queryClient = createQueryClient();
const router = createAppRouter(queryClient);
const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App queryClient={queryClient} router={router} />
    </StrictMode>,
  );
}
