// Where the focus is, as the key bindings' conditions ask it.

export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) {
    return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file", "image"].includes(el.type);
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
