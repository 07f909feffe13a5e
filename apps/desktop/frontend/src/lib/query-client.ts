import { QueryClient } from "@tanstack/react-query";

// The cache's defaults. Queries reach the program over the bridge, never the
// network, so they run whatever the browser thinks of the connection
// ("always"); otherwise an offline machine would leave every screen waiting.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: 30_000,
        gcTime: 5 * 60_000,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        retry: 1,
        networkMode: "always",
      },
      mutations: {
        retry: false,
        networkMode: "always",
      },
    },
  });
}
