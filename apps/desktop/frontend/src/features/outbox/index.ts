// What the window takes of the outbox.
export { OutboxView } from "./components/outbox-view";
