// The composer still takes the removal controller from here, until it moves
// to the accounts feature's door; then this file goes.
// eslint-disable-next-line varlo/import-boundaries -- a stop-gap for the composer alone
export { removalController } from "@/features/accounts/lib/account-removal";
