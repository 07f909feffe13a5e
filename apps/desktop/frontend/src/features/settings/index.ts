// What the window takes of settings.
export { SettingsDialog } from "./components/settings-dialog";
