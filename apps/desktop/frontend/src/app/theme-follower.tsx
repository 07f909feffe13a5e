import { useQuery } from "@tanstack/react-query";
import { useEffect } from "react";
import { themeQuery } from "@/lib/queries";
import { applyTheme, isThemeSetting, storeTheme } from "@/lib/theme";

// Keeps the page's theme and the stored copy in step with the program's
// setting, which the settings screen changes.
export function ThemeFollower() {
  const theme = useQuery(themeQuery).data;
  useEffect(() => {
    if (!isThemeSetting(theme)) return;
    storeTheme(theme);
    applyTheme(theme);
  }, [theme]);
  return null;
}
