// The list's menu and the conversation still take printing from here, until
// they move to the print feature's door; then this file goes.
// eslint-disable-next-line varlo/import-boundaries -- a stop-gap for those two screens alone
export { usePrintThread, usePublishPrintView, type PrintViewState } from "@/features/print";
