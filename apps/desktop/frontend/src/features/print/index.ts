// What the screens take of printing: Print and Export as PDF of a thread.
export { usePrintThread, usePublishPrintView, type PrintViewState } from "./lib/print-thread";
