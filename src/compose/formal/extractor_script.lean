/-
Tamrow formal-CI extractor.

Usage: lake env lean --run extractor.lean <Module> <Decl> [<Decl> ...]

Imports <Module> once and prints, for each <Decl> in argument order, one JSON
line with these sixteen keys, in this order:

  decl, resolved, type_pp, type_hash, axioms, uses_sorry, local_deps, prose,
  legend, glosser_version, spec_present, spec_pp, spec_prose, spec_iff_ok,
  spec_rhs_matches, spec_axioms

  decl              the declaration name exactly as requested
  resolved          whether the imported environment holds it
  type_pp           its type, pretty-printed
  type_hash         always empty: the caller hashes type_pp itself
  axioms            every axiom it rests on ("sorryAx" marks a sorry)
  uses_sorry        "sorryAx" is among the axioms
  local_deps        project declarations it reaches within its own root
                    namespace, itself excluded
  prose             an English reading of the statement: quantifiers and
                    connectives glossed, the leaves in common notation
  legend            the author's own paraphrase of project notation: for each
                    project constant used directly that has a phrase (the
                    built-in lexicon, else the first sentence of its
                    docstring), "<constant> ⇒ <phrase>"
  glosser_version   the version of the glossing rules; raised whenever the
                    rules or the lexicon change
  spec_*            the optional kernel-checked specification: <Decl>_spec
                    states the intended meaning, and <Decl>_spec_iff proves
                    `<spec statement> ↔ <Decl's type>`. spec_present: both
                    exist; spec_pp and spec_prose: the spec's type printed and
                    glossed; spec_iff_ok: the iff lemma is sorry-free and its
                    left side is the spec's statement; spec_rhs_matches: its
                    right side is the declaration's own type; spec_axioms: the
                    iff lemma's axioms.

With a module and no declaration it prints nothing; with no argument it prints
its usage on standard error. Any Lean exception ends it with a non-zero status.
-/
import Lean
open Lean Meta

def glosserVersion : String := "1"

/-! ## JSON output -/

def hexDigit (n : Nat) : Char :=
  if n < 10 then Char.ofNat (48 + n) else Char.ofNat (87 + n)

/-- Minimal JSON string escaping: quote, backslash, line feed and tab get
short escapes, a carriage return is dropped, other control characters become
`\u00XX`; everything else is copied as it is. -/
def jsonEsc (s : String) : String :=
  s.foldl (fun acc c =>
    if c == '"' then acc ++ "\\\""
    else if c == '\\' then acc ++ "\\\\"
    else if c == '\n' then acc ++ "\\n"
    else if c == '\t' then acc ++ "\\t"
    else if c == '\r' then acc
    else if c.toNat < 32 then
      acc ++ "\\u00" ++ (hexDigit (c.toNat / 16)).toString ++ (hexDigit (c.toNat % 16)).toString
    else acc.push c) ""

def jstr (s : String) : String := "\"" ++ jsonEsc s ++ "\""
def jarr (xs : List String) : String := "[" ++ ",".intercalate (xs.map jstr) ++ "]"
def jbool (b : Bool) : String := if b then "true" else "false"

structure SpecFacts where
  present : Bool := false
  pp : String := ""
  prose : String := ""
  iffOk : Bool := false
  rhsOk : Bool := false
  axioms : List String := []

def line (decl : String) (resolved : Bool) (typePp : String) (axioms deps : List String)
    (prose : String) (legend : List String) (spec : SpecFacts) : String :=
  "{\"decl\":" ++ jstr decl ++ ",\"resolved\":" ++ jbool resolved ++
  ",\"type_pp\":" ++ jstr typePp ++ ",\"type_hash\":\"\"" ++
  ",\"axioms\":" ++ jarr axioms ++ ",\"uses_sorry\":" ++ jbool (axioms.contains "sorryAx") ++
  ",\"local_deps\":" ++ jarr deps ++ ",\"prose\":" ++ jstr prose ++
  ",\"legend\":" ++ jarr legend ++
  ",\"glosser_version\":" ++ jstr glosserVersion ++ ",\"spec_present\":" ++ jbool spec.present ++
  ",\"spec_pp\":" ++ jstr spec.pp ++ ",\"spec_prose\":" ++ jstr spec.prose ++
  ",\"spec_iff_ok\":" ++ jbool spec.iffOk ++ ",\"spec_rhs_matches\":" ++ jbool spec.rhsOk ++
  ",\"spec_axioms\":" ++ jarr spec.axioms ++ "}"

/-! ## Project-local dependencies -/

/-- The root namespace of a name: its first dotted component. -/
def rootOf (n : Name) : Name :=
  match n.components with
  | [] => n
  | c :: _ => c

/-- Depth-first walk over the constants used directly, following and
recording only those of the root namespace `root`; a recorded constant the
environment does not hold is not expanded, one already recorded is not
visited again. -/
partial def transClosure (env : Environment) (root : Name) (todo : List Name) (seen : NameSet) : NameSet :=
  match todo with
  | [] => seen
  | n :: rest =>
    match env.find? n with
    | none => transClosure env root rest seen
    | some ci =>
      let fresh := ci.getUsedConstantsAsSet.toList.filter
        (fun c => rootOf c == root && !seen.contains c)
      let seen' := fresh.foldl (fun s c => s.insert c) seen
      transClosure env root (fresh ++ rest) seen'

def localDeps (env : Environment) (n : Name) : List String :=
  (transClosure env (rootOf n) [n] {}).toList.filter (· != n) |>.map toString

/-! ## Legend -/

/-- The built-in lexicon. -/
def builtinPhrase (c : String) : Option String :=
  match c with
  | "LE.le" => some "is at most"
  | "LT.lt" => some "is less than"
  | "GE.ge" => some "is at least"
  | "Membership.mem" => some "is a member of"
  | "ExistsUnique" => some "there is exactly one"
  | _ => none

/-- The first sentence of a docstring: its first line, up to the first
period followed by a blank. -/
def firstSentence (s : String) : String :=
  let firstLine := (s.trim.splitOn "\n").headD ""
  ((firstLine.splitOn ". ").headD "").trim

def glossConst? (c : Name) : MetaM (Option String) := do
  match builtinPhrase c.toString with
  | some p => return some p
  | none =>
    match ← findDocString? (← getEnv) c with
    | some doc => return some (firstSentence doc)
    | none => return none

/-- For each constant of the declaration's root namespace that it uses
directly (itself excluded) and that has a non-empty phrase:
"<constant> ⇒ <phrase>". -/
def legendFor (n : Name) : MetaM (List String) := do
  let env ← getEnv
  match env.find? n with
  | none => return []
  | some ci =>
    let root := rootOf n
    let mut out : Array String := #[]
    let mut done : NameSet := {}
    for c in ci.getUsedConstantsAsSet.toList do
      if rootOf c == root && c != n && !done.contains c then
        if let some phrase ← glossConst? c then
          if !phrase.isEmpty then
            out := out.push (c.toString ++ " ⇒ " ++ phrase)
            done := done.insert c
    return out.toList

/-! ## Notation and prose

The delaborator's notation does not fire under a bare `lake env lean --run`,
so the common notations are applied by hand, by the text of the head
constant's name (the constants need not be importable here). -/

def knownBin (head : String) : Option String :=
  match head with
  | "HAdd.hAdd" => some "+"
  | "HSub.hSub" => some "-"
  | "HMul.hMul" => some "*"
  | "HDiv.hDiv" => some "/"
  | "HPow.hPow" => some "^"
  | "LE.le" => some "≤"
  | "LT.lt" => some "<"
  | "GE.ge" => some "≥"
  | "GT.gt" => some ">"
  | "Eq" => some "="
  | _ => none

def headName (e : Expr) : String :=
  match e.getAppFn.constName? with
  | some n => n.toString
  | none => ""

/-- Operands with one of these heads are put in parentheses. -/
def needsParens (e : Expr) : Bool :=
  let h := headName e
  (knownBin h).isSome || h == "Membership.mem" || h == "Finset.sum"

def boundNames (xs : Array Expr) : MetaM String := do
  let mut names : Array String := #[]
  for x in xs do
    names := names.push (← x.fvarId!.getUserName).toString
  return ", ".intercalate names.toList

mutual

partial def ppNotation (e0 : Expr) : MetaM String := do
  let e ← instantiateMVars e0
  if e.isArrow then
    return (← ppNotation e.bindingDomain!) ++ " → " ++ (← ppNotation e.bindingBody!)
  if e.isForall || e.isLambda || e.isLet then
    return toString (← ppExpr e)
  let args := e.getAppArgs
  let h := headName e
  match knownBin h with
  | some sym =>
    if args.size ≥ 2 then
      return (← ppOperand args[args.size - 2]!) ++ " " ++ sym ++ " " ++ (← ppOperand args[args.size - 1]!)
    else
      return toString (← ppExpr e)
  | none =>
    if h == "Membership.mem" && args.size ≥ 2 then
      return (← ppOperand args[args.size - 1]!) ++ " ∈ " ++ (← ppOperand args[args.size - 2]!)
    else if h == "DFunLike.coe" && args.size ≥ 2 then
      return (← ppNotation args[args.size - 2]!) ++ " " ++ (← ppOperand args[args.size - 1]!)
    else if h == "Norm.norm" && args.size ≥ 1 then
      return "‖" ++ (← ppNotation args[args.size - 1]!) ++ "‖"
    else if h == "Finset.sum" && args.size ≥ 2 then
      let set := args[args.size - 2]!
      lambdaTelescope args[args.size - 1]! fun xs body => do
        let names ← boundNames xs
        let bodyText ← ppNotation body
        if headName set == "Finset.univ" then
          return "∑ " ++ names ++ ", " ++ bodyText
        else
          return "∑ " ++ names ++ " ∈ " ++ (← ppNotation set) ++ ", " ++ bodyText
    else
      return toString (← ppExpr e)

partial def ppOperand (e : Expr) : MetaM String := do
  let e ← instantiateMVars e
  let text ← ppNotation e
  return if needsParens e then "(" ++ text ++ ")" else text

end

/-- A proposition's logical skeleton in English, the leaves in notation. -/
partial def glossProp (e0 : Expr) : MetaM String := do
  let e ← instantiateMVars e0
  if e.isArrow then
    return "if " ++ (← glossProp e.bindingDomain!) ++ " then " ++ (← glossProp e.bindingBody!)
  else if e.isForall then
    -- every leading binder, premises included, under the names Lean gives them
    forallTelescope e fun xs body => do
      let mut binders : Array String := #[]
      for x in xs do
        let name ← x.fvarId!.getUserName
        binders := binders.push (name.toString ++ " : " ++ (← ppNotation (← inferType x)))
      return "for all " ++ ", ".intercalate binders.toList ++ ", " ++ (← glossProp body)
  else
    let args := e.getAppArgs
    match headName e, args.size with
    | "ExistsUnique", 2 =>
      lambdaTelescope args[1]! fun xs body => do
        return "there is exactly one " ++ (← boundNames xs) ++ " such that " ++ (← glossProp body)
    | "Exists", 2 =>
      lambdaTelescope args[1]! fun xs body => do
        return "there exists " ++ (← boundNames xs) ++ " such that " ++ (← glossProp body)
    | "And", 2 => return (← glossProp args[0]!) ++ " and " ++ (← glossProp args[1]!)
    | "Or", 2 => return (← glossProp args[0]!) ++ " or " ++ (← glossProp args[1]!)
    | "Iff", 2 => return (← glossProp args[0]!) ++ " if and only if " ++ (← glossProp args[1]!)
    | "Not", 1 => return "it is not the case that " ++ (← glossProp args[0]!)
    | _, _ => ppNotation e

/-- "Given <givens>, assuming <assumptions>, <conclusion>", each part only
when it exists. -/
def glossType (ty : Expr) : MetaM String :=
  forallTelescopeReducing ty fun xs body => do
    let mut givens : Array String := #[]
    let mut assumptions : Array String := #[]
    for x in xs do
      let t ← inferType x
      if (← isProp t) then
        assumptions := assumptions.push (← glossProp t)
      else
        givens := givens.push ((← x.fvarId!.getUserName).toString ++ " : " ++ (← ppNotation t))
    let mut parts : Array String := #[]
    unless givens.isEmpty do
      parts := parts.push ("Given " ++ ", ".intercalate givens.toList)
    unless assumptions.isEmpty do
      parts := parts.push ("assuming " ++ ", and ".intercalate assumptions.toList)
    parts := parts.push (← glossProp body)
    return ", ".intercalate parts.toList

/-! ## Kernel-anchored specification -/

def specFacts (n : Name) (ty : Expr) : MetaM SpecFacts := do
  let env ← getEnv
  let specName := (n.toString ++ "_spec").toName
  let iffName := (n.toString ++ "_spec_iff").toName
  match env.find? specName, env.find? iffName with
  | some spec, some iff =>
    let specPp := toString (← ppExpr spec.type)
    let specProse ← try glossProp spec.type catch _ => pure specPp
    let specAxioms := (← collectAxioms iffName).toList.map toString
    let statement := spec.value?.getD spec.type
    let iffTy ← instantiateMVars iff.type
    let args := iffTy.getAppArgs
    let (lhsOk, rhsOk) ←
      if headName iffTy == "Iff" && args.size == 2 then do
        pure ((← isDefEq args[0]! statement), (← isDefEq args[1]! ty))
      else
        pure (false, false)
    return { present := true, pp := specPp, prose := specProse,
             iffOk := lhsOk && !specAxioms.contains "sorryAx", rhsOk := rhsOk, axioms := specAxioms }
  | _, _ => return {}

/-! ## One line per declaration -/

def emit (declArg : String) : MetaM Unit := do
  let env ← getEnv
  let n := declArg.toName
  match env.find? n with
  | none => IO.println (line declArg false "" [] [] "" [] {})
  | some ci =>
    let typePp := toString (← ppExpr ci.type)
    let axioms := (← collectAxioms n).toList.map toString
    let deps := localDeps env n
    let prose ← try glossType ci.type catch _ => pure typePp
    let legend ← legendFor n
    let spec ← specFacts n ci.type
    IO.println (line declArg true typePp axioms deps prose legend spec)

def main (args : List String) : IO Unit := do
  match args with
  | [] => IO.eprintln "usage: extractor <Module> <Decl>..."
  | modName :: decls =>
    initSearchPath (← findSysroot)
    let env ← importModules #[{ module := modName.toName }] {} (trustLevel := 1024)
    let opts : Options := ({} : Options)
      |>.setBool `pp.notation true |>.setBool `pp.unicode.fun true
      |>.setBool `pp.coercions true |>.setBool `pp.fieldNotation false
      |>.setBool `pp.proofs false
    let ctx : Core.Context := {
      fileName := "<extractor>", fileMap := default, options := opts,
      maxHeartbeats := 1600000 * 1000 }
    let run : MetaM Unit := decls.forM emit
    discard <| run.toIO ctx { env := env }
