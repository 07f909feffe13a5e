// What the window takes of the accounts feature.
export { AccountOverlays } from "./components/account-overlays";
export { useAccountHooks } from "./components/use-account-hooks";
