/** @type {import('tailwindcss').Config} */

// Theme colours come from the "--brand-" custom properties that the theme
// provider sets; explicit opacity modifiers (bg-brand-primary/50) mix them
// with transparency, plain classes use the colour as it is.
const brandColor =
  (name) =>
  ({ opacityValue }) =>
    opacityValue === undefined || opacityValue === "1" || String(opacityValue).startsWith("var(")
      ? `var(--brand-${name})`
      : `color-mix(in srgb, var(--brand-${name}) calc(${opacityValue} * 100%), transparent)`;

const brandColorNames = [
  "primary",
  "dark",
  "light",
  "accent",
  "background",
  "surface",
  "text",
  "border",
  "header-text",
  "surface-subtle",
  "surface-hover",
  "surface-active",
  "muted",
  "on-surface-brand",
  "on-surface-dark",
  "action",
  "action-text",
  "primary-text",
  "accent-text",
  "action-icon",
  "action-hover",
  "primary-hover",
  "primary-active",
  "accent-hover",
];

export default {
  content: ["./webclient/index.html", "./webclient/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: {
        brand: Object.fromEntries(brandColorNames.map((name) => [name, brandColor(name)])),
      },
    },
  },
  plugins: [],
};
