import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { Tooltip } from "radix-ui";
import { Root } from "./root";
import type { AppRouter } from "./router";
import { ThemeFollower } from "./theme-follower";

// The inbox-zero provider of the thread list joins here with its screen.
export function App({ queryClient, router }: { queryClient: QueryClient; router: AppRouter }) {
  return (
    <QueryClientProvider client={queryClient}>
      <Tooltip.Provider delayDuration={300}>
        <ThemeFollower />
        <Root router={router} />
      </Tooltip.Provider>
    </QueryClientProvider>
  );
}
