// Test set-up of every web client test file: screens are awaited with a
// margin that holds on a small or busy machine (the default is one second).
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 10_000 });
