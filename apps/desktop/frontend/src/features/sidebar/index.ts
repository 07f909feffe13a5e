// What the window takes of the sidebar.
export { Sidebar } from "./components/sidebar";
