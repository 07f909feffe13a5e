// What the window takes of the palette and its overlays.
export { OverlayDialogs } from "./components/overlays";
// The command table, which the window's key handler runs as well.
export { useCommands, type CommandState } from "./lib/commands";
