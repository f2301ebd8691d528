import type { Config } from 'tailwindcss';

export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  theme: {
    extend: {
      fontFamily: {
        sans: ['"Inter"', '"PingFang SC"', '"Microsoft YaHei"', 'sans-serif'],
      },
      colors: {
        brand: {
          100: '#d9f0ff',
          200: '#bae5ff',
          400: '#3eb6ff',
          500: '#1296f0',
          600: '#0a78cd',
        },
      },
    },
  },
  plugins: [],
} satisfies Config;
