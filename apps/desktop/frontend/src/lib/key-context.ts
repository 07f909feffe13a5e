// Where the focus is, as the key bindings' conditions ask it.

const buttonInputs = ["button", "checkbox", "radio", "submit", "reset"];
const pickerInputs = ["range", "color", "file", "image"];

// Sliders, colour, file and image inputs take no typing, so the page's keys
// work over them. A screen that leaves Escape to every input that is not a
// button asks with `pickers: true` to count them as fields.
export function isTextField(el: Element | null, { pickers = false }: { pickers?: boolean } = {}): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) {
    if (buttonInputs.includes(el.type)) return false;
    return pickers || !pickerInputs.includes(el.type);
  }
  return (el as HTMLElement).isContentEditable === true;
}

export function inDialog(el: Element | null): boolean {
  return !!el?.closest('[role="dialog"], [role="alertdialog"]');
}

const widgets =
  '[role="menu"], [role="menubar"], [role="listbox"], [role="combobox"], [role="tablist"], [role="radiogroup"], [role="slider"], [role="tree"], [role="grid"], select';

// The arrows belong to a widget that moves with them (a menu, a list box, a
// select…); the thread list itself is the exception.
export function inArrowWidget(el: Element | null): boolean {
  const widget = el?.closest(widgets);
  if (!widget) return false;
  return widget.querySelector("[data-thread-id]") === null;
}
