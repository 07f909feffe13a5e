// @vitest-environment happy-dom
import { createMemoryHistory } from "@tanstack/react-router";
import { describe, expect, it } from "vitest";
import { createQueryClient } from "@/lib/query-client";
import { queryKeys } from "@/lib/query-keys";
import { sidebarFixture as sidebar } from "@/testing/fixtures";
import { createAppRouter } from "./router";

async function land(url: string) {
  const queryClient = createQueryClient();
  queryClient.setQueryData(queryKeys.sidebar, sidebar);
  const router = createAppRouter(queryClient, createMemoryHistory({ initialEntries: [url] }));
  await router.load();
  return { path: router.state.location.pathname, search: router.state.location.search as Record<string, unknown> };
}

describe("routes", () => {
  it.each([
    ["/", "/inbox", {}],
    ["/?settings=%22general%22&compose=%22d_1%22&q=%22x%22&unread=true", "/inbox", { settings: "general", compose: "d_1" }],
    ["/f/f_gone", "/inbox", {}],
    ["/f/f_gone?settings=%22accounts%22&compose=%22d_2%22&field=%22from%22", "/inbox", { settings: "accounts", compose: "d_2" }],
    ["/f/f_gone/t_1?compose=%22d_3%22", "/inbox", { compose: "d_3" }],
    ["/f/f_in", "/f/f_in", {}],
    ["/f/f_in/t_1?q=%22x%22", "/f/f_in/t_1", { q: "x" }],
    ["/inbox/r_abc", "/inbox/r_abc", {}],
    ["/inbox?field=%22all%22&unread=false&scope=%22other%3A%22&q=%22x%22&zzz=1", "/inbox", { q: "x" }],
    ["/outbox", "/outbox", {}],
    ["/snoozed/t_9", "/snoozed/t_9", {}],
  ])("%s lands on %s", async (url, path, search) => {
    const landed = await land(url);
    expect(landed.path).toBe(path);
    expect(landed.search).toMatchObject(search);
    for (const name of Object.keys(landed.search)) expect(search).toHaveProperty(name);
  });

  it("drops wrong values from the address on every navigation", async () => {
    const queryClient = createQueryClient();
    queryClient.setQueryData(queryKeys.sidebar, sidebar);
    const router = createAppRouter(queryClient, createMemoryHistory({ initialEntries: ["/inbox"] }));
    await router.load();
    await router.navigate({
      to: "/inbox",
      search: { field: "all", scope: "other:", unread: false, q: "report" } as never,
    });
    const match = router.state.matches.at(-1);
    expect(match?.search).toEqual({ q: "report" });
  });
});
