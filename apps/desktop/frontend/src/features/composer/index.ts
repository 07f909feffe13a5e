// What the window takes of the composer: the dialog, the ways into it (the
// sidebar, the list, the conversation and the keys start a compose), the
// reopening of an undone send, and the saving of open drafts before the
// window closes.
export { ComposerDialog } from "./components/composer-dialog";
export { reopenUndoneDraft, useComposeStart } from "./lib/compose-start";
export { installFlushDrafts } from "./lib/flush-drafts";
