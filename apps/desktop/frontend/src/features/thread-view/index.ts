// What the window takes of the conversation.
export { conversationHooks } from "./lib/hooks";
export { ConversationPane, EmptyPane } from "./components/panes";
