#!/usr/bin/env node
// Prints the lanes the browser scenarios name, one a line, "main" first:
// the build registers one test for each, so that a lane a scenario names
// always runs.
import { scenarios } from './scenarios.mjs'

const lanes = new Set(['main'])
for (const sc of scenarios) lanes.add(sc.lane ?? 'main')
console.log([...lanes].join('\n'))
