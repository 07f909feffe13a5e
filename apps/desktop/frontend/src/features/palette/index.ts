// What the window takes of the palette and its overlays.
export { OverlayDialogs } from "./components/overlays";
