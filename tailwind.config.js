import { BRAND_COLOR_NAMES } from "./webclient/services/theme/brandColorNames";

// Theme colours come from the "--brand-" custom properties that the theme
// provider sets; explicit opacity modifiers (bg-brand-primary/50) mix them
// with transparency, plain classes use the colour as it is.
const brandColor =
  (name) =>
  ({ opacityValue }) =>
    opacityValue === undefined || opacityValue === "1" || String(opacityValue).startsWith("var(")
      ? `var(--brand-${name})`
      : `color-mix(in srgb, var(--brand-${name}) calc(${opacityValue} * 100%), transparent)`;

/** @type {import('tailwindcss').Config} */
export default {
  content: ["./webclient/index.html", "./webclient/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: {
        brand: Object.fromEntries(BRAND_COLOR_NAMES.map((name) => [name, brandColor(name)])),
      },
    },
  },
  plugins: [],
};
