/** @type {import('tailwindcss').Config} */
export default {
  content: ["./webclient/index.html", "./webclient/**/*.{ts,tsx}"],
  theme: { extend: {} },
  plugins: [],
};
