// What the settings screens' browser tests share: opening the dialog on a
// tab, and reading and changing the two kinds of control (switches and
// native selectors).
export const fallback = "Couldn't save that setting. Try again.";

/** The router's own encoding of a search value. */
export const settingsPath = (tab, route = "/inbox") => `#${route}?settings=${encodeURIComponent(JSON.stringify(tab))}`;

/** Switches the open dialog to a tab by clicking it. */
export async function showTab(page, label) {
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.getByRole("tab", { name: label, exact: true }).click();
  return dialog;
}

export const switchControl = (name) => ({
  locate: (scope) => scope.getByRole("switch", { name, exact: true }),
  read: async (el) => (await el.getAttribute("aria-checked")) === "true",
  change: async (el, value) => {
    if ((await el.getAttribute("aria-checked")) !== String(value)) await el.click();
  },
});

export const selectControl = (label) => ({
  locate: (scope) => scope.getByLabel(label, { exact: true }),
  read: (el) => el.inputValue(),
  change: (el, value) => el.selectOption(value),
});

/** The save failure shown under a control: the alert in the control's own section or row. */
export function failureNear(control, container = "section, li") {
  return control.locator(`xpath=ancestor::*[self::${container.split(",")[0].trim()} or self::li][1]`).getByRole("alert");
}
