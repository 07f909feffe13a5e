// What the window takes of onboarding.
export { AddAccountDialog } from "./components/add-account-dialog";
export { Welcome } from "./components/welcome";
