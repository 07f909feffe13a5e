// What the window takes of the composer.
export { ComposerDialog } from "./components/composer-dialog";
