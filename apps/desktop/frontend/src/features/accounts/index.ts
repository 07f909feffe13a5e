// What the window and the other screens take of the accounts feature.
export { AccountOverlays } from "./components/account-overlays";
export { useAccountHooks } from "./components/use-account-hooks";
export { accountsApi } from "./api/accounts-api";
export { accountDialogs, reconnectsWithPassword, useAccountDialogs } from "./lib/account-dialogs";
export { removalController } from "./lib/account-removal";
