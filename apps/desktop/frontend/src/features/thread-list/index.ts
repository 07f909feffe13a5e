// What the window takes of the thread list.
export { useInboxZeroLearning } from "./components/inbox-zero-view";
export { MailView } from "./components/mail-view";
export { dropOpeningWindow, readOpeningWindow } from "./use-thread-window";
