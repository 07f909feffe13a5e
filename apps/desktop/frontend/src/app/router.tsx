import type { QueryClient } from "@tanstack/react-query";
import {
  createHashHistory,
  createRootRouteWithContext,
  createRoute,
  createRouter,
  defaultParseSearch,
  redirect,
  type RouterHistory,
} from "@tanstack/react-router";
import { sidebarQuery } from "@/lib/queries";
import { findFolder } from "@/lib/sidebar";
import { ConversationPane, EmptyPane } from "@/features/thread-view";
import { MailView } from "@/features/thread-list";
import { OutboxView } from "@/features/outbox";
import { ScreenBoundary } from "@/components/screen-boundary";
import { screenData } from "@/components/screen-data";
import { logRouteError, RouteErrorFallback, RouteNotFound, throwAsError } from "@/components/route-fallbacks";
import { RootLayout } from "./root-layout";
import { keepDialogs, routeSearchText, validateAppSearch } from "@/lib/search-params";

export interface RouterContext {
  queryClient: QueryClient;
}

// The search parameters are checked wherever a location comes from: an
// address read (parseSearch below) and every navigation the page builds
// (this middleware). The router's own validation alone would keep the
// unchecked values beside the checked ones.
const rootRoute = createRootRouteWithContext<RouterContext>()({
  validateSearch: validateAppSearch,
  search: { middlewares: [({ search, next }) => validateAppSearch(next(search))] },
  component: RootLayout,
});

const indexRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/",
  beforeLoad: ({ search }) => {
    throw redirect({ to: "/inbox", search: keepDialogs(search), replace: true });
  },
});

// The conversation fails alone: the list beside it and the sidebar go on,
// and opening another thread brings the pane back.
function ConversationScreen({ threadId }: { threadId: string }) {
  return (
    <ScreenBoundary
      screen="conversation"
      fallback="This conversation couldn't be shown."
      resetKey={threadId}
      reread={screenData.conversation(threadId)}
      className="flex-1 bg-background"
    >
      <ConversationPane threadId={threadId} />
    </ScreenBoundary>
  );
}

const inboxRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "inbox",
  component: () => <MailView list={{ kind: "inbox" }} />,
});
const inboxEmpty = createRoute({ getParentRoute: () => inboxRoute, path: "/", component: EmptyPane });
const inboxThread = createRoute({
  getParentRoute: () => inboxRoute,
  path: "$threadId",
  component: () => <ConversationScreen threadId={inboxThread.useParams().threadId} />,
});

const folderRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "f/$folderId",
  // The folder's title and role come from the sidebar; an id that is not
  // there (a removed account, an old link) goes to All Inboxes.
  beforeLoad: async ({ params, context, search }) => {
    const sidebar = await context.queryClient.ensureQueryData(sidebarQuery);
    const folder = findFolder(sidebar, params.folderId);
    if (!folder) throw redirect({ to: "/inbox", search: keepDialogs(search), replace: true });
    return { folder };
  },
  onError: throwAsError,
  component: () => <MailView list={{ kind: "folder", folderId: folderRoute.useParams().folderId }} />,
});
const folderEmpty = createRoute({ getParentRoute: () => folderRoute, path: "/", component: EmptyPane });
const folderThread = createRoute({
  getParentRoute: () => folderRoute,
  path: "$threadId",
  component: () => <ConversationScreen threadId={folderThread.useParams().threadId} />,
});

const outboxRoute = createRoute({ getParentRoute: () => rootRoute, path: "outbox", component: OutboxView });

const snoozedRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "snoozed",
  component: () => <MailView list={{ kind: "snoozed" }} />,
});
const snoozedEmpty = createRoute({ getParentRoute: () => snoozedRoute, path: "/", component: EmptyPane });
const snoozedThread = createRoute({
  getParentRoute: () => snoozedRoute,
  path: "$threadId",
  component: () => <ConversationScreen threadId={snoozedThread.useParams().threadId} />,
});

export const routeTree = rootRoute.addChildren([
  indexRoute,
  inboxRoute.addChildren([inboxEmpty, inboxThread]),
  folderRoute.addChildren([folderEmpty, folderThread]),
  outboxRoute,
  snoozedRoute.addChildren([snoozedEmpty, snoozedThread]),
]);

export function createAppRouter(queryClient: QueryClient, history: RouterHistory = createHashHistory()) {
  return createRouter({
    routeTree,
    history,
    context: { queryClient },
    parseSearch: (text) => validateAppSearch(defaultParseSearch(routeSearchText(text, window.location.search))),
    // Every route reads the cache itself; the router keeps nothing.
    defaultPreloadStaleTime: 0,
    // A failed route shows the page's own fallback in its place and is
    // logged; the router's catch-all above the routes is off, so an error
    // that escapes them reaches the window's own boundary instead.
    defaultErrorComponent: RouteErrorFallback,
    defaultOnCatch: logRouteError,
    defaultNotFoundComponent: RouteNotFound,
    disableGlobalCatchBoundary: true,
  });
}

export type AppRouter = ReturnType<typeof createAppRouter>;

declare module "@tanstack/react-router" {
  interface Register {
    router: AppRouter;
  }
}
